#include "xmlio/ParameterProfile.h"

namespace
{
/** The coefficients a profile fixes. */
struct ProfileValues
{
  const char * name;
  int          deformationIterations;
  double       deformationInitialPressure;
  double       deformationKappa;
  int          infiltrationIterations;
  double       infiltrationTimeStep;
  double       infiltrationEarlyTime;
  double       infiltrationBodyForceCoefficient;
  int          infiltrationBodyForceIterations;
  const char * contrastEnhancementType;
};

// "spec" repeats the record's defaults. "visible" was tuned on the standard
// phantom with its own tumour seed. The tumour is the infiltration at the early
// time and the edema is what the infiltration adds between the early and the
// final time, so an early snapshot after the first step and twenty steps of 1
// (the implicit diffusion step is stable at any length) give an edema halo
// larger than the tumour at the cost of the twenty steps; three iterations at
// 8 kPa push the tissue next to the tumour aside by about 7 mm.
const ProfileValues Profiles[] = {
  { "spec", 1, 2.0, 100.0, 2, 0.5, 0.5, 1.0, 1, "ring" },
  { "visible", 3, 8.0, 100.0, 20, 1.0, 1.0, 1.0, 2, "ring" },
};

const ProfileValues *
FindProfile(const std::string & name)
{
  for (const ProfileValues & profile : Profiles)
  {
    if (name == profile.name)
    {
      return &profile;
    }
  }
  return nullptr;
}
} // namespace

const std::vector<std::string> &
ParameterProfileNames()
{
  static const std::vector<std::string> names = []()
  {
    std::vector<std::string> list;
    for (const ProfileValues & profile : Profiles)
    {
      list.emplace_back(profile.name);
    }
    return list;
  }();
  return names;
}

bool
IsParameterProfile(const std::string & name)
{
  return FindProfile(name) != nullptr;
}

bool
ApplyParameterProfile(const std::string & name, DuzidIdeulationParameters * parameters)
{
  const ProfileValues * profile = FindProfile(name);
  if (profile == nullptr || parameters == nullptr)
  {
    return false;
  }
  parameters->SetDeformationIterations(profile->deformationIterations);
  parameters->SetDeformationInitialPressure(profile->deformationInitialPressure);
  parameters->SetDeformationKappa(profile->deformationKappa);
  parameters->SetInfiltrationIterations(profile->infiltrationIterations);
  parameters->SetInfiltrationTimeStep(profile->infiltrationTimeStep);
  parameters->SetInfiltrationEarlyTime(profile->infiltrationEarlyTime);
  parameters->SetInfiltrationBodyForceCoefficient(profile->infiltrationBodyForceCoefficient);
  parameters->SetInfiltrationBodyForceIterations(profile->infiltrationBodyForceIterations);
  parameters->SetContrastEnhancementType(profile->contrastEnhancementType);
  return true;
}
