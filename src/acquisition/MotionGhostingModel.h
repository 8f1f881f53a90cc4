#ifndef quellix_acquisition_MotionGhostingModel_h
#define quellix_acquisition_MotionGhostingModel_h

#include "acquisition/AcquisitionRandom.h"

#include <itkImage.h>

#include <vector>

/** \class MotionGhostingModel
 * \brief Ghosts of head motion during the scan. The k-space lines along the
 * phase-encoding axis are acquired one after another, from the most negative
 * frequency to the most positive; at a few random moments the head moves to
 * a new position (a translation of `strength` mm in a random direction and a
 * rotation of `strength` degrees about a random axis through the centre of
 * the field of view), so each stretch of lines holds the Fourier transform of
 * a differently placed head. The inverse transform of the mixed lines, taken
 * as a magnitude, shows the ghosts and smearing along the phase-encoding
 * axis that motion leaves.
 *
 * In an interleaved 2-D multi-slice scan every slice takes its line of one
 * phase-encoding step at about the same time, and in a 3-D scan the outer
 * phase-encoding loop is the slow one, so one time course along one axis
 * serves both. The stretch that holds the centre of k-space, which sets the
 * contrast and the position of the image, is acquired at the reference
 * position: the image stays on its labels. Lines are transformed on their
 * own, so the result does not depend on the number of threads.
 */
class MotionGhostingModel
{
public:
  using ImageType = itk::Image<float, 3>;

  /** One stretch of phase-encoding steps [First, End) in acquisition order,
   * and the head's position during it. */
  struct Stretch
  {
    std::size_t First { 0 };
    std::size_t End { 0 };
    bool        Moved { false };
    double      Translation[3] { 0, 0, 0 }; // mm, along the image axes
    double      Axis[3] { 0, 0, 1 };        // unit rotation axis, image axes
    double      Angle { 0 };                // degrees
  };

  /** The time course of `events` movements of `strength` over `steps` phase-encoding steps. */
  static std::vector<Stretch> TimeCourse(std::size_t               steps,
                                         double                    strength,
                                         int                       events,
                                         const AcquisitionRandom & random);

  /** The image as a scan with motion along `phaseAxis` acquires it, in place; returns the time course. */
  static std::vector<Stretch> Apply(ImageType *               image,
                                    unsigned                  phaseAxis,
                                    double                    strength,
                                    int                       events,
                                    const AcquisitionRandom & random);

  /** The image with the head moved to a stretch's position (trilinear, 0 outside). */
  static ImageType::Pointer Moved(const ImageType * image, const Stretch & stretch);
};

#endif
