// The vessels' share of the enhancement and its way back into the healthy anatomy.
#include "simulation/HealthyVesselEnhancement.h"
#include "common/ImageOnGrid.h"

#include <gtest/gtest.h>

namespace
{
using ImageType = HealthyVesselEnhancement::ImageType;

ImageType::Pointer
Image(float value)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType { { 20, 16, 12 } });
  const double spacing[3] = { 1.0, 2.0, 1.5 };
  image->SetSpacing(spacing);
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

TEST(HealthyVesselEnhancement, VesselShareIsTheEnhancementLessTheTumoursShare)
{
  // enhancement = (p_V + p_T) c, non-enhancing = p_T (1 - c).
  struct Case
  {
    float vessel, tumour, c, share;
  };
  for (const Case & k : { Case { 0.5f, 0.0f, 0.8f, 0.4f },
                          Case { 0.0f, 0.7f, 0.6f, 0.0f },
                          Case { 0.3f, 0.6f, 0.5f, 0.15f },
                          Case { 0.0f, 0.0f, 0.9f, 0.0f } })
  {
    const auto share = HealthyVesselEnhancement::VesselShare(
      Image(k.tumour), Image(k.tumour * (1 - k.c)), Image((k.vessel + k.tumour) * k.c));
    EXPECT_NEAR(share->GetPixel({ { 3, 4, 5 } }), k.share, 1e-6) << k.vessel << " " << k.tumour << " " << k.c;
    EXPECT_GE(share->GetPixel({ { 3, 4, 5 } }), 0.0f);
  }
}

/** The vessels moved by s lie, before the move, at y + s: the enhancement goes back there. */
TEST(HealthyVesselEnhancement, EnhancementReturnsToWhereTheVesselsLayBeforeTheyMoved)
{
  const auto zero = Image(0.0f);
  auto       enhancement = Image(0.0f);
  enhancement->SetPixel({ { 8, 6, 5 } }, 1.0f);
  auto                  field = CreateImageOnGrid<DisplacementFieldType>(enhancement.GetPointer());
  itk::Vector<float, 3> shift;
  shift[0] = 3.0f; // three voxels along x
  shift[1] = 2.0f; // one voxel along y
  shift[2] = 0.0f;
  field->FillBuffer(shift);
  const auto healthy = HealthyVesselEnhancement::Compute(zero, zero, enhancement, field);
  EXPECT_NEAR(healthy->GetPixel({ { 11, 7, 5 } }), 1.0f, 1e-3);
  EXPECT_NEAR(healthy->GetPixel({ { 8, 6, 5 } }), 0.0f, 1e-3);

  field->FillBuffer(itk::Vector<float, 3>(0.0f));
  const auto still = HealthyVesselEnhancement::Compute(zero, zero, enhancement, field);
  EXPECT_EQ(still->GetPixel({ { 8, 6, 5 } }), 1.0f);
}
} // namespace
