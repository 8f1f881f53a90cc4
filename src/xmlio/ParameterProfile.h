#ifndef quellix_xmlio_ParameterProfile_h
#define quellix_xmlio_ParameterProfile_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <string>
#include <vector>

/** The names of the parameter profiles, in the order they are documented:
 * "spec" (the record's defaults), "visible" (a tumour that reads as a
 * high-grade glioma: visible displacement, an edema halo and a ring) and
 * "glioblastoma" (images, labels, shape and mass effect within the range of
 * real glioblastomas, with the model refinements that takes). */
const std::vector<std::string> & ParameterProfileNames();

/** True when name is one of ParameterProfileNames(). */
bool IsParameterProfile(const std::string & name);

/** Sets the mass-effect, infiltration and contrast-enhancement coefficients of
 * parameters to those of the named profile, and its model refinements (a
 * profile without refinements clears them all); names, directories, the seed file
 * and the tetrahedralisation choice are left as they are. False, changing
 * nothing, for an unknown name or a null record. */
bool ApplyParameterProfile(const std::string & name, DuzidIdeulationParameters * parameters);

/** The tumour seed a profile asks for when the seed is generated with the data set. */
struct ProfileSeed
{
  bool   lobulated{ false };
  double radius{ 10.0 };
};

/** The seed of the named profile (a 10 mm ball for unknown names). */
ProfileSeed ParameterProfileSeed(const std::string & name);

/** The profile names joined by " or " / ", " for messages ("spec, visible or glioblastoma"). */
std::string ParameterProfileList();

#endif
