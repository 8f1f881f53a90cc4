// One time step of the infiltration: the backward-Euler diffusion solved by damped Jacobi sweeps
// and guarded GMRES cycles, then the explicit logistic growth, with the tumour core held at 1.

#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "common/DampedJacobiSweeps.h"
#include "common/Exception.h"
#include "common/GMRESCycle.h"
#include "infiltration/InfiltrationImageTools.h"

#include <cmath>
#include <limits>
#include <utility>

vnl_vector<float>
TumorEdemaInfiltrationGenerator::ImplicitDiffusion(const vnl_vector<float> & x)
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::ImplicitDiffusion]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (x.size() != n)
  {
    zelExceptionMacro(<< "ImplicitDiffusion: invalid input");
  }
  this->CheckDiffusionData(caller, false);

  const vnl_vector<float> y = this->ProductDiffusion(x);
  vnl_vector<float>       result(static_cast<unsigned>(n));
  const double *          mass = n > 0 ? &m_LumpedMass[0] : nullptr;
  for (std::size_t i = 0; i < n; ++i)
  {
    result[i] = static_cast<float>(ClampUnit(x[i] + m_TimeStep * y[i] / mass[i]));
  }
  return result;
}

void
TumorEdemaInfiltrationGenerator::HoldFixedNodes(vnl_vector<float> & x) const
{
  for (unsigned k = 0; k < m_FixedNodes.GetSize(); ++k)
  {
    const int32_t f = m_FixedNodes[k];
    if (f < 0 || static_cast<std::size_t>(f) >= x.size())
    {
      zelExceptionMacro(<< "[TumorEdemaInfiltrationGenerator::HoldFixedNodes] Fixed node " << f << " of a mesh of "
                        << x.size() << " points");
    }
  }
  for (unsigned k = 0; k < m_FixedNodes.GetSize(); ++k)
  {
    x[static_cast<unsigned>(m_FixedNodes[k])] = 1.0f;
  }
}

vnl_vector<float>
TumorEdemaInfiltrationGenerator::JacobiDiffusion(const vnl_vector<float> & b)
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::JacobiDiffusion]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (b.size() != n)
  {
    zelExceptionMacro(<< "JacobiDiffusion: invalid input");
  }
  this->CheckDiffusionData(caller, true);

  const double *    mass = n > 0 ? &m_LumpedMass[0] : nullptr;
  const double *    diagonal = n > 0 ? &m_DiffusionDiagonal[0] : nullptr;
  const double      dt = m_TimeStep;
  vnl_vector<float> x = b;
  vnl_vector<float> r;
  DampedJacobiSweeps(
    n, 5, 1e-5, [&]() { r = this->ProductDiffusionNoDiagonal(x); },
    [&](std::size_t i)
    {
      const double z = (b[i] - dt * r[i] / mass[i]) / (1.0 + dt * diagonal[i] / mass[i]);
      const double change = std::fabs(z - x[i]);
      x[i] = static_cast<float>((z + x[i]) / 2.0);
      return change;
    });
  for (std::size_t i = 0; i < n; ++i)
  {
    x[i] = std::isfinite(x[i]) ? ClampUnit(x[i]) : 0.0f;
  }
  this->HoldFixedNodes(x);
  return x;
}

vnl_vector<float>
TumorEdemaInfiltrationGenerator::SolveGMRES(const vnl_vector<float> & x0,
                                            const vnl_vector<float> & b,
                                            unsigned                  m,
                                            const vnl_vector<float> * appliedStart)
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::SolveGMRES]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  if (x0.size() != mesh.GetNumberOfPoints() || b.size() != mesh.GetNumberOfPoints() ||
      (appliedStart != nullptr && appliedStart->size() != b.size()))
  {
    zelExceptionMacro(<< caller << " Start vector of " << x0.size() << " and right-hand side of " << b.size()
                      << " components for a mesh of " << mesh.GetNumberOfPoints() << " points");
  }
  // Diffusion directions are normalised whenever their length is not 0, and
  // the cycle compares the squared residual with the unsquared tolerance.
  return GMRESCycle(
    x0, b, m, [this](const vnl_vector<float> & v) { return this->ImplicitDiffusion(v); },
    GMRESCycleRules{ std::numeric_limits<float>::denorm_min(), true }, appliedStart);
}

void
TumorEdemaInfiltrationGenerator::UpdateInfiltration()
{
  const char *                  caller = "[TumorEdemaInfiltrationGenerator::UpdateInfiltration]";
  const LinearTetrahedralMesh & mesh = this->GetDiffusionMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_Infiltration.size() != n)
  {
    zelExceptionMacro(<< caller << " " << m_Infiltration.size() << " infiltration values for a mesh of " << n
                      << " points");
  }
  const vnl_vector<float> u = m_Infiltration;
  vnl_vector<float>       x = this->JacobiDiffusion(u);
  // The clamp inside the implicit operator makes it nonlinear, and a GMRES
  // cycle built on its Krylov directions can move away from the solution
  // (single values by up to 1 in one step). A cycle is therefore kept only
  // when it lowers the residual of the implicit system. The operator applied
  // to the kept iterate is known from that comparison, so the next cycle
  // starts from it rather than applying the operator again.
  vnl_vector<float> applied = this->ImplicitDiffusion(x);
  float             residual = (u - applied).two_norm();
  for (int cycle = 0; cycle < 2; ++cycle)
  {
    vnl_vector<float> candidate = this->SolveGMRES(x, u, 5, &applied);
    vnl_vector<float> candidateApplied = this->ImplicitDiffusion(candidate);
    const float       candidateResidual = (u - candidateApplied).two_norm();
    if (candidateResidual < residual)
    {
      x = std::move(candidate);
      applied = std::move(candidateApplied);
      residual = candidateResidual;
    }
  }
  // Logistic growth, explicit on the values before the step.
  const double growth = m_GrowthRate * m_TimeStep;
  for (std::size_t i = 0; i < n; ++i)
  {
    const double value = x[i] + (1.0 - u[i]) * (growth * u[i]);
    x[i] = std::isfinite(value) ? static_cast<float>(ClampUnit(value)) : 0.0f;
  }
  this->HoldFixedNodes(x);
  m_Infiltration = x;
}
