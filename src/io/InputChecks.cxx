#include "io/InputChecks.h"

#include <vtkLogger.h>
#include <vtkObjectFactory.h>
#include <vtkOutputWindow.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>
#include <vtkUnstructuredGridReader.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace
{
/** Keeps the first error or warning text instead of printing it. */
class CapturingOutputWindow : public vtkOutputWindow
{
public:
  static CapturingOutputWindow * New();
  vtkTypeMacro(CapturingOutputWindow, vtkOutputWindow);

  void DisplayErrorText(const char * text) override { Keep(text); }
  void DisplayWarningText(const char * text) override { Keep(text); }
  void DisplayGenericWarningText(const char * text) override { Keep(text); }

  std::string First;

private:
  void Keep(const char * text)
  {
    if (First.empty())
    {
      First = (text && *text) ? text : "unknown error";
    }
  }
};
vtkStandardNewMacro(CapturingOutputWindow);

} // namespace


void
CheckFiniteVoxels(const itk::Image<float, 3> * image, const std::string & fileName)
{
  const float *     buffer = image->GetBufferPointer();
  const std::size_t count = image->GetPixelContainer()->Size();
  // A plain sum of the finiteness flags vectorises; the slow search for the
  // first bad voxel runs only when there is one.
  std::size_t bad = 0;
  for (std::size_t i = 0; i < count; ++i)
  {
    bad += !std::isfinite(buffer[i]);
  }
  if (bad == 0)
  {
    return;
  }
  std::size_t first = 0;
  while (std::isfinite(buffer[first]))
  {
    ++first;
  }
  const auto         index = image->ComputeIndex(static_cast<itk::OffsetValueType>(first));
  std::ostringstream text;
  text << "Invalid voxel values in " << fileName << ": voxel (" << index[0] << ", " << index[1] << ", " << index[2]
       << ") holds " << buffer[first] << ", and " << bad << " voxel" << (bad == 1 ? " is" : "s are")
       << " not finite";
  throw std::runtime_error(text.str());
}

void
CheckSeedMarksVoxels(const itk::Image<unsigned char, 3> * seed, const std::string & fileName)
{
  const unsigned char * buffer = seed->GetBufferPointer();
  const std::size_t     count = seed->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    if (buffer[i] != 0)
    {
      return;
    }
  }
  throw std::runtime_error("The tumor seed image " + fileName +
                           " has no non-zero voxel: it marks no tumour to grow");
}

void
UpdateMeshReader(vtkUnstructuredGridReader * reader, const std::string & fileName)
{
  // The legacy reader reports data it cannot parse (a cut POINTS section,
  // binary garbage) partly as errors, partly as warnings, some of them not even
  // tied to the reader, and carries on with what it has: for this program
  // each of them is a failure of the file.
  vtkSmartPointer<vtkOutputWindow> previous = vtkOutputWindow::GetInstance();
  auto                             capture = vtkSmartPointer<CapturingOutputWindow>::New();
  // The toolkit's logger prints the same texts on its own; it stays quiet meanwhile.
  const vtkLogger::Verbosity verbosity = vtkLogger::GetCurrentVerbosityCutoff();
  vtkLogger::SetStderrVerbosity(vtkLogger::VERBOSITY_OFF);
  vtkOutputWindow::SetInstance(capture);
  reader->Update();
  vtkOutputWindow::SetInstance(previous);
  vtkLogger::SetStderrVerbosity(verbosity);
  if (!capture->First.empty())
  {
    // The text names the source file, line, class and address before the reason.
    std::string       reason = capture->First;
    const std::size_t cut = reason.find("): ");
    if (cut != std::string::npos)
    {
      reason.erase(0, cut + 3);
    }
    else if (reason.find('\n') != std::string::npos)
    {
      reason.erase(0, reason.find('\n') + 1);
    }
    const std::size_t last = reason.find_last_not_of("\r\n ");
    reason.erase(last == std::string::npos ? 0 : last + 1);
    for (char & c : reason)
    {
      c = (c == '\n' || c == '\r') ? ' ' : c;
    }
    throw std::runtime_error("Cannot read mesh file " + fileName + ": " + reason);
  }
}

void
CheckMeshPoints(vtkUnstructuredGrid * mesh, const std::string & fileName)
{
  vtkPoints *     points = mesh->GetPoints();
  const vtkIdType count = points ? points->GetNumberOfPoints() : 0;
  for (vtkIdType i = 0; i < count; ++i)
  {
    double p[3];
    points->GetPoint(i, p);
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
    {
      std::ostringstream text;
      text << "Invalid mesh file " << fileName << ": point " << i << " has the coordinates (" << p[0] << ", " << p[1]
           << ", " << p[2] << "); every coordinate must be finite";
      throw std::runtime_error(text.str());
    }
  }
}
