/*
 * Turns the command line into one simulation run and an exit status. The single argument is either
 * a help switch or the path of the parameter file; the parameters read from it go to
 * RunSimulation, whose status is passed on unchanged. Exceptions from reading or running end here,
 * in handlers ordered from specific to general.
 */
#include "simulation/QuellixMain.h"

#include "simulation/RunSimulation.h"
#include "xmlio/ParameterFile.h"

#include <itkMacro.h>
#include <itkOutputWindow.h>
#include <itkTextOutput.h>

#include <exception>
#include <iostream>
#include <string>

int
QuellixMain(int argc, char * argv[])
{
  if (argc != 2)
  {
    std::cerr << "Usage: " << (argc > 0 && argv[0] ? argv[0] : "quellix") << " <params.xml> " << std::endl;
    std::cerr << std::endl;
    return -1;
  }

  const std::string argument = argv[1];
  if (argument == "--help" || argument == "-h")
  {
    std::cout << "Usage: " << argv[0] << " <params.xml>\n\n"
              << "Simulates a brain tumour in a healthy-brain data set: mass effect, tensor\n"
              << "destruction, infiltration and edema, tissue and contrast probabilities, and\n"
              << "synthetic T1, T1-Gad and T2 images, all written to the output directory named\n"
              << "in the parameter file together with a copy of the parameters and a log.\n\n"
              << "Example: " << argv[0] << " phantom/params.xml" << std::endl;
    return 0;
  }

  // Set before the parameter file is read, so that ITK messages raised by the reading already go
  // to the console as text.
  itk::OutputWindow::SetInstance(itk::TextOutput::New());

  try
  {
    std::cout << "Reading " << argv[1] << "..." << std::endl;
    DuzidIdeulationParameters::Pointer parameters = ReadParameterFile(argv[1]);
    if (!parameters)
    {
      std::cerr << "Failed creating XML object, bad input file?" << std::endl;
      return -1;
    }
    return RunSimulation(parameters);
  }
  catch (itk::ExceptionObject & e)
  {
    // itk::ExceptionObject derives from std::exception, so this handler has to stay ahead of the
    // next one to print the whole object.
    std::cerr << e << std::endl;
    return -1;
  }
  catch (std::exception & e)
  {
    std::cerr << "Exception: " << e.what() << std::endl;
    return -1;
  }
  catch (std::string & s)
  {
    std::cerr << "Exception: " << s << std::endl;
    return -1;
  }
  catch (...)
  {
    std::cerr << "Unknown exception" << std::endl;
    return -1;
  }
}
