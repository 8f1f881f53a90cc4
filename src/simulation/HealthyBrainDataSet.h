#ifndef quellix_simulation_HealthyBrainDataSet_h
#define quellix_simulation_HealthyBrainDataSet_h

#include "common/DynArray.h"
#include "dti/DiffusionTensor.h"

#include <itkImage.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

#include <string>

/** The texture files of a data set. Their headers are checked at loading
 * (each file exists and lies on the data set's grid); their pixels are read
 * only by the MR synthesis, which needs them last, so that the long stages
 * run without them in memory. */
struct TextureFiles
{
  /** T1 textures 1..5; the Gad set shares them as its classes 1..5. */
  DynArray<std::string> T1;
  /** T2 textures 1..5. */
  DynArray<std::string> T2;
  /** The Gad texture of the enhancing class (6). */
  std::string Gad6;
  std::string T1Background;
  std::string T2Background;
};

/** \struct HealthyBrainDataSet
 * \brief Everything a run reads from the data set directory and the seed
 * file, prepared for the stages: probabilities scaled to 0..1 and tensors
 * scaled so that the largest mean diffusivity is 1/3.
 *
 * Every image lies on the grid of the label image. The stages release what
 * they no longer need.
 */
struct HealthyBrainDataSet
{
  using LabelImageType = itk::Image<unsigned char, 3>;
  using FloatImageType = itk::Image<float, 3>;
  using TensorImageType = itk::Image<DiffusionTensor, 3>;

  vtkSmartPointer<vtkUnstructuredGrid> Mesh;
  LabelImageType::Pointer              Labels;
  /** White matter, gray matter, CSF, vessel. Read and checked at loading;
   * the run releases them during the long stages and the probability stage
   * reads them again from ProbabilityFiles (ReadProbabilities). */
  DynArray<FloatImageType::Pointer> Probabilities;
  DynArray<std::string>             ProbabilityFiles;
  LabelImageType::Pointer           Seed;
  TensorImageType::Pointer          Tensors;
  TextureFiles                      Textures;
  /** The data set's grid (the labels' region, spacing and origin; no pixels),
   * which the textures must share when they are read. */
  LabelImageType::Pointer Grid;
  /** The file that defines the grid, for messages. */
  std::string GridFile;
};

#endif
