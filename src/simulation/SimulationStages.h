#ifndef quellix_simulation_SimulationStages_h
#define quellix_simulation_SimulationStages_h

#include "common/DynArray.h"
#include "io/DeflatedImage.h"
#include "simulation/HealthyBrainDataSet.h"
#include "simulation/ImageWarping.h"
#include "simulation/RunSettings.h"

#include <future>
#include <memory>

/** The two displacement fields a deformation stage hands on: the pull-back
 * field and the forward displacement of its last iteration. */
struct DeformationFields
{
  DisplacementFieldType::Pointer Field;
  DisplacementFieldType::Pointer Inverse;
  /** The pull-back field as the compressed data of its file, when the stage
   * wrote it that way: the run may then release Field until it reads it again
   * (FieldOrRestored). */
  std::shared_ptr<const DeflatedImage<DisplacementFieldType>> CompressedField;
  /** Ready once the writer of the inverse field's file holds it no more
   * (when the stage wrote it that way). */
  std::shared_future<void> InverseReleased;

  /** Field, made again from CompressedField when it was released. */
  DisplacementFieldType::Pointer FieldOrRestored() const;
};

/** What the infiltration stage adds: the body-force field (its inverse is
 * only written, so BodyForce.Inverse stays empty) and the two infiltration maps. */
struct InfiltrationResult
{
  DeformationFields                       BodyForce;
  HealthyBrainDataSet::FloatImageType::Pointer Infiltration;
  HealthyBrainDataSet::FloatImageType::Pointer EarlyInfiltration;
};

using ProbabilityList = DynArray<HealthyBrainDataSet::FloatImageType::Pointer>;

class ModelRefinements;
class TumorMassEffectGenerator;

/** The brain's mechanics as the refinements give them, for both deformations
 * (the tumour's pressure and the infiltration's body forces): the stiffness
 * of the falx (0.2 MPa without it), of the CSF, and the converged solve. */
void ApplyMechanicsRefinements(const ModelRefinements & refinements, TumorMassEffectGenerator & generator);

/** Stage 1: marks the seed as tumour in the labels, deforms the brain by the
 * tumour's pressure, warps the labels and the mesh; writes the warped labels
 * and both fields, keeping the compressed pull-back field (CompressedField)
 * when its writer covers it and noticing when the inverse is written
 * (InverseReleased). */
DeformationFields MassEffectStage(const RunSettings & settings, HealthyBrainDataSet & data);

/** Stage 2: identity tensors in the seed, then the destructive warp by the
 * mass effect; writes the modified tensor image. The warp is the last reader
 * of the inverse field: it is released (massEffect.Inverse becomes null) as
 * soon as the warp has read it, and the warp's output waits for its file to
 * be written (massEffect.InverseReleased, when valid). */
void TensorStage(const RunSettings & settings, HealthyBrainDataSet & data, DeformationFields & massEffect);

/** Stage 3: infiltration along the tensors, then the deformation by its body
 * forces; warps labels and mesh again and writes the stage outputs. Releases
 * the tensors once the infiltration has read them. */
InfiltrationResult InfiltrationStage(const RunSettings & settings, HealthyBrainDataSet & data);

/** Stage 4: the five tissue probabilities of the tumour-bearing brain
 * (written) and the deformed vessel probability (returned in 'vessel').
 * Reads the healthy probabilities again when the data set holds none. The
 * stage is the last reader of both deformation fields and of the
 * infiltration maps: it releases them (massEffect.Field and its compressed
 * copy, and in 'infiltration' the body-force field and both maps, become
 * null). With the healthy twin asked for, it returns the field that moved the
 * vessels (ProbabilityUpdate::VesselField) in 'vesselField', made in the
 * mass-effect field's memory when nothing else holds that field; otherwise
 * 'vesselField' stays null. */
ProbabilityList ProbabilityStage(const RunSettings & settings, const HealthyBrainDataSet & data,
                                 DeformationFields & massEffect, InfiltrationResult & infiltration,
                                 HealthyBrainDataSet::FloatImageType::Pointer & vessel,
                                 DisplacementFieldType::Pointer & vesselField);

/** Stage 5: the six contrast-enhancement probabilities (written). */
ProbabilityList ContrastEnhancementStage(const RunSettings & settings, const ProbabilityList & tissue,
                                         HealthyBrainDataSet::FloatImageType * vessel);

/** Stage 6: the Gad, T1 and T2 images (written, rescaled to 0..4096). The
 * textures are read here. The stage empties both lists, so that their images
 * go as soon as their last term is added. With the healthy twin asked for, it
 * also writes the healthy images; 'healthyEnhancement' is then the enhancement
 * class of the healthy Gad image (HealthyVesselEnhancement). */
void MRSynthesisStage(const RunSettings & settings, const HealthyBrainDataSet & data, ProbabilityList & tissue,
                      ProbabilityList & enhanced,
                      const HealthyBrainDataSet::FloatImageType * healthyEnhancement = nullptr);

/** Label preparation: warns of labels 5 and above, marks seed voxels as 5. */
void PrepareLabels(HealthyBrainDataSet::LabelImageType * labels, const HealthyBrainDataSet::LabelImageType * seed);

/** Tensor preparation: every voxel whose seed value is not 0 gets the unit
 * tensor (Dxx = Dyy = Dzz = 1, off-diagonals 0); the others keep theirs. The
 * seed lies on the tensors' grid. */
void SetSeedTensorsToIdentity(HealthyBrainDataSet::TensorImageType *      tensors,
                              const HealthyBrainDataSet::LabelImageType * seed);

#endif
