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
  ProfileSeed  seed;
  void (*refine)(ModelRefinements &);
};

// The glioblastoma profile's refinements. The class weights are chosen so that
// on the data sets' textures (class means on T1: white matter 800, gray 540, CSF
// 190, edema 420, tumour 460, enhancement 1050; on T2: 800, 1150, 2400, 1900,
// 1600) every tissue takes, relative to white matter, the median of real
// glioblastoma scans: T1 gray 0.76, CSF 0.51, edema 0.93, tumour 0.85; T1c
// enhancing rim 1.33, core 0.86; T2 gray 1.36, CSF 2.0, edema 1.46, tumour 1.8;
// FLAIR gray 0.97, CSF 0.33, edema 1.61, tumour 1.85. Noise at 2-4 % of white
// matter, as after the vendors' reconstruction, in magnitude images whose air is
// black; a bias field much weaker than raw coil sensitivity (real cases are
// bias-corrected before segmentation); a texture over 5 mm that varies the
// contrast of tumour and edema against white matter by 60 % (their relaxation,
// not their amount: edema barely varies on T1c, where it is almost as bright
// as white matter, and varies most on FLAIR) and necrotic cavities filling 45 %
// of the core at a scale of 4 mm, dark on T1 and bright on T2 (2.3 times white
// matter against 1.8 for the core's tumour, so that the core's spread on T2 is
// that of real ones: brighter cavities split it in two). The enhancing
// fraction steps from 0.35 to 0.65, so that a voxel enhances fully or hardly at
// all (rim 1.3-1.4 times white matter on T1c, the core inside 0.85, a rim of
// 3-4 mm), and the tumour enhances only where it outweighs the edema (its share
// of tumour plus edema rising from 0.5 to 0.6, the nested labels' core bound
// being 0.5), so that the enhancing label holds the voxels that gadolinium
// brightens and the rim's edge is sharp.
// Gray matter takes a fifth of the white matter's migration and keeps a quarter
// of the edema that reaches it (CSF none), so that the edema runs along the
// white matter into the gyral cores and spares the cortex, and a smooth field
// of 80 % over 12 mm makes the fronts of tumour and edema bulge and lag (real
// glioblastomas have a sphericity of 0.45-0.75 and an edema reach that varies
// by 70-130 %); a second field of its own bends the dense tumour into lobes
// (real cores: 0.6-0.8). Measured on the phantom and on template-sized imports with
// synthesized tensors alike: without the confinement the edema is an even halo
// wherever the tensors carry no tract.
// The falx, a thin sheet of dura that the 4 mm mesh renders as a thick plate,
// is taken 14 times stiffer than brain, so that the midline can shift under it.
void
GlioblastomaRefinements(ModelRefinements & r)
{
  r.GadWeights = std::vector<double>{ 1.0, 1.126, 2.15, 1.75, 1.5, 1.1 };
  r.T1Weights = std::vector<double>{ 1.0, 1.126, 2.15, 1.77, 1.48 };
  r.T2Weights = std::vector<double>{ 1.0, 0.946, 0.667, 0.615, 0.9 };
  r.FLAIRWeights = std::vector<double>{ 1.0, 0.675, 0.11, 0.68, 0.925 };
  r.Noise = std::vector<double>{ 28.0, 18.0, 30.0, 34.0 };
  r.MagnitudeNoise = true;
  r.ZeroBackground = true;
  r.Inhomogeneity = 0.15;
  r.TumourTexture = std::vector<double>{ 0.6, 5.0 };
  r.TextureContrast = true;
  r.Necrosis = std::vector<double>{ 0.45, 4.0 };
  r.NecrosisWeights = std::vector<double>{ 1.3, 1.2, 1.15, 0.95 };
  r.GrayMatterInfiltration = 0.2;
  r.GrayMatterEdema = 0.25;
  r.InfiltrationIrregularity = std::vector<double>{ 0.8, 12.0 };
  r.EnhancementRim = std::vector<double>{ 0.5, 0.3 };
  r.EnhancementTumourShare = std::vector<double>{ 0.55, 0.1 };
  r.TumourIrregularity = std::vector<double>{ 1.0, 10.0 };
  r.DeformationSolver = std::vector<double>{ 1500.0, 0.02 };
  r.CSFElasticity = std::vector<double>{ 0.00002, 0.05 };
  r.FalxElasticity = 0.01;
}

// "spec" repeats the record's defaults. "visible" was tuned on the standard
// phantom with its own tumour seed. The tumour is the infiltration at the early
// time and the edema is what the infiltration adds between the early and the
// final time, so an early snapshot after the first step and twenty steps of 1
// (the implicit diffusion step is stable at any length) give an edema halo
// larger than the tumour at the cost of the twenty steps; three iterations at
// 8 kPa push the tissue next to the tumour aside by about 7 mm.
// "glioblastoma" starts from a lobulated seed of 15 mm (about 14 mL; a
// glioblastoma's core at diagnosis is 10 to 100 mL) and lets the infiltration
// run 2.6 times as long (time steps of 2.6, the same twenty steps, so no
// dearer), so that the edema, kept out of gray matter and CSF, still reaches
// 10 to 20 mm beyond the core as in real cases. Its deformations are solved to
// convergence with the CSF as a soft solid that holds the brain in the skull:
// the push then reaches the far side of the brain, so one iteration at 2 kPa
// and a body force of 0.2 (instead of three short solves at 12 kPa that move
// only the tissue next to the tumour) shift the ventricles by millimetres and
// compress the one on the tumour's side, without folding the tissue.
const ProfileValues Profiles[] = {
  { "spec", 1, 2.0, 100.0, 2, 0.5, 0.5, 1.0, 1, "ring", ProfileSeed{}, nullptr },
  { "visible", 3, 8.0, 100.0, 20, 1.0, 1.0, 1.0, 2, "ring", ProfileSeed{}, nullptr },
  { "glioblastoma", 1, 2.0, 100.0, 20, 2.6, 1.0, 0.2, 1, "ring", ProfileSeed{ true, 15.0 }, GlioblastomaRefinements },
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
  parameters->GetRefinements() = ModelRefinements();
  if (profile->refine)
  {
    profile->refine(parameters->GetRefinements());
  }
  return true;
}

ProfileSeed
ParameterProfileSeed(const std::string & name)
{
  const ProfileValues * profile = FindProfile(name);
  return profile ? profile->seed : ProfileSeed{};
}

std::string
ParameterProfileList()
{
  const std::vector<std::string> & names = ParameterProfileNames();
  std::string                      list;
  for (std::size_t i = 0; i < names.size(); ++i)
  {
    list += (i == 0 ? "" : (i + 1 == names.size() ? " or " : ", ")) + names[i];
  }
  return list;
}
