#ifndef quellix_dataset_VesselShare_h
#define quellix_dataset_VesselShare_h

/** \class VesselShare
 * \brief The share of a voxel that blood vessels take, as the vessel probability of a
 * data set stores it.
 *
 * Two sources add up by their maximum: a named vessel (a tube) covers the share of
 * the voxel on its inner side, from its signed distance through a ramp one voxel
 * wide; and the pia carries a dense net of small arteries and veins, so
 * subarachnoid CSF (label 3) within 8 mm of the inner skull surface holds a
 * diffuse share of blood of 0.2 besides the named tubes.
 */
class VesselShare
{
public:
  static constexpr double PialDepth = 8.0;       // mm below the inner skull surface
  static constexpr double PialVesselShare = 0.2; // blood share of subarachnoid CSF there

  /** The pial share of a voxel with the given label and signed distance to the inner
   * skull surface (negative inside, mm). */
  static double Pial(unsigned char label, double intracranialDistance);
  /** The share a tube covers at a signed distance (negative inside) for voxels of
   * size h. */
  static double Tube(double signedDistance, double h);
  /** The share as stored, 0..255. */
  static unsigned char Byte(double share);
};

#endif
