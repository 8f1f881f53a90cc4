/*
 * Computes the size, spacing and origin of a voxel grid from explicit values, a preset name or an
 * existing image.
 */
#include "dataset/PhantomGrid.h"

PhantomGrid::PhantomGrid(const SizeType & size, double spacing, double lateralOffset)
  : m_Size(size)
{
  for (unsigned a = 0; a < 3; ++a)
  {
    m_Spacing[a] = spacing;
    // Integer division picks the centre voxel, and the cast precedes the negation because size is
    // unsigned. Both presets start at x = -80 - 2 = -82 mm.
    m_Origin[a] = -static_cast<double>(size[a] / 2) * spacing;
  }
  m_Origin[0] -= lateralOffset;
}

std::vector<std::string>
PhantomGrid::GetPresetNames()
{
  return { "small", "standard" };
}

bool
PhantomGrid::FromPreset(const std::string & name, PhantomGrid & grid)
{
  if (name == "standard")
  {
    grid = PhantomGrid(SizeType { { 160, 192, 160 } }, 1.0, PresetLateralOffset);
    return true;
  }
  if (name == "small")
  {
    grid = PhantomGrid(SizeType { { 80, 96, 80 } }, 2.0, PresetLateralOffset);
    return true;
  }
  // An unknown name leaves grid untouched.
  return false;
}

PhantomGrid
PhantomGrid::FromImage(const itk::ImageBase<3> * image)
{
  PhantomGrid grid;
  grid.m_Size = image->GetLargestPossibleRegion().GetSize();
  for (unsigned a = 0; a < 3; ++a)
  {
    grid.m_Spacing[a] = image->GetSpacing()[a];
    grid.m_Origin[a] = image->GetOrigin()[a];
  }
  return grid;
}
