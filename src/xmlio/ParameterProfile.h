#ifndef quellix_xmlio_ParameterProfile_h
#define quellix_xmlio_ParameterProfile_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <string>
#include <vector>

/** The names of the parameter profiles, in the order they are documented:
 * "spec" (the record's defaults) and "visible" (a tumour that reads as a
 * high-grade glioma: visible displacement, an edema halo and a ring). */
const std::vector<std::string> & ParameterProfileNames();

/** True when name is one of ParameterProfileNames(). */
bool IsParameterProfile(const std::string & name);

/** Sets the mass-effect, infiltration and contrast-enhancement coefficients of
 * parameters to those of the named profile; names, directories, the seed file
 * and the tetrahedralisation choice are left as they are. False, changing
 * nothing, for an unknown name or a null record. */
bool ApplyParameterProfile(const std::string & name, DuzidIdeulationParameters * parameters);

#endif
