#ifndef quellix_tests_support_SmallPhantomLabels_h
#define quellix_tests_support_SmallPhantomLabels_h

#include "phantom/AnatomyRasterizer.h"
#include "phantom/BrainAnatomyModel.h"
#include "phantom/DiffusionTensorModel.h"
#include "dataset/PhantomGrid.h"
#include "dataset/TumorSeedPlacer.h"

#include <itkImage.h>

namespace quellix_test
{

/** The labels of the small phantom (seed 1), computed in memory, with its
 * tumour seed ball marked as label 5: the realistic masks of the kernels' tests. */
inline itk::Image<unsigned char, 3>::Pointer
SmallPhantomLabelsWithTumour()
{
  PhantomGrid grid;
  PhantomGrid::FromPreset("small", grid);
  const auto &               size = grid.GetSize();
  const BrainAnatomyModel    anatomy(1, grid.GetPoint(0, 0, 0), grid.GetPoint(size[0] - 1, size[1] - 1, size[2] - 1));
  const DiffusionTensorModel tensors(anatomy);
  AnatomyRasterizer          rasterizer(grid, anatomy, tensors);
  rasterizer.Run();
  itk::Image<unsigned char, 3>::Pointer labels = rasterizer.GetLabels();

  auto seed = TumorSeedPlacer::New();
  seed->SetLabelImage(labels);
  seed->SetRadius(10.0);
  seed->SetClearance(2.0);
  seed->SetRandomSeed(1);
  seed->Update();
  const unsigned char * mark = seed->GetOutput()->GetBufferPointer();
  unsigned char *       label = labels->GetBufferPointer();
  for (std::size_t i = 0; i < grid.GetNumberOfVoxels(); ++i)
  {
    if (mark[i] != 0)
    {
      label[i] = 5;
    }
  }
  return labels;
}

} // namespace quellix_test

#endif
