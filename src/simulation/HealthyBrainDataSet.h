#ifndef quellix_simulation_HealthyBrainDataSet_h
#define quellix_simulation_HealthyBrainDataSet_h

#include "common/DynArray.h"
#include "dti/DiffusionTensor.h"

#include <itkImage.h>
#include <vtkSmartPointer.h>
#include <vtkUnstructuredGrid.h>

/** \struct HealthyBrainDataSet
 * \brief Everything a run reads from the data set directory and the seed
 * file, prepared for the stages: probabilities scaled to 0..1 and tensors
 * scaled so that the largest mean diffusivity is 1/3.
 *
 * Every image lies on the grid of the label image.
 */
struct HealthyBrainDataSet
{
  using LabelImageType = itk::Image<unsigned char, 3>;
  using FloatImageType = itk::Image<float, 3>;
  using TensorImageType = itk::Image<DiffusionTensor, 3>;

  vtkSmartPointer<vtkUnstructuredGrid> Mesh;
  LabelImageType::Pointer              Labels;
  /** White matter, gray matter, CSF, vessel. */
  DynArray<FloatImageType::Pointer> Probabilities;
  LabelImageType::Pointer           Seed;
  TensorImageType::Pointer          Tensors;
  DynArray<FloatImageType::Pointer> T1Textures;
  DynArray<FloatImageType::Pointer> T2Textures;
  DynArray<FloatImageType::Pointer> GadTextures;
  FloatImageType::Pointer           T1Background;
  FloatImageType::Pointer           T2Background;
};

#endif
