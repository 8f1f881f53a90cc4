// The mass-effect generator's node classification (free, sliding on the brain surface, fixed,
// tumour surface), the boundary conditions on the displacement and the pressure forces.

#include "masseffect/TumorMassEffectGenerator.h"

#include "common/Exception.h"
#include "common/Log.h"
#include "dti/VonMisesFisherDistribution.h"
#include "masseffect/GridPositions.h"

#include <itkNearestNeighborInterpolateImageFunction.h>

#include <algorithm>
#include <cmath>
#include <utility>

// Sorts the mesh nodes by how they may move, collects the triangles of the tumour surface, turns
// the pressure on them into node forces, and takes out the motion and force that the brain
// boundary does not allow. ComputeBoundaryConditions fills the node types and triangles that the
// other two methods read, so it has to run before them on the same mesh. Nodes are matched to
// types, displacements and forces by point id. Type 0 is free, 1 slides along the brain surface, 2
// is fixed and 3 lies on the tumour surface.
void
TumorMassEffectGenerator::ApplyDisplacementBoundaryConditions()
{
  const char *                  caller = "[TumorMassEffectGenerator::ApplyDisplacementBoundaryConditions]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_NodeTypes.size() != n || m_Displacement.rows() != n)
  {
    zelExceptionMacro(<< caller << " " << m_NodeTypes.size() << " node types and " << m_Displacement.rows()
                      << " displacements for a mesh of " << n << " points");
  }
  for (std::size_t p = 0; p < n; ++p)
  {
    if (m_NodeTypes[p] == 2)
    {
      m_Displacement.set_row(static_cast<unsigned>(p), 0.0f);
    }
    else if (m_NodeTypes[p] == 1)
    {
      double gradient[3];
      // False means the node lies outside the distance map; there is no normal to remove, so its
      // displacement stays as it is.
      if (!this->ComputeBrainDistanceGradient(mesh.GetPointCoordinates(p), gradient))
      {
        continue;
      }
      const double length =
        std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
      // A flat map gives no direction for the normal, and dividing by the length would blow up, so
      // the node is held instead.
      if (length < 1e-20)
      {
        m_Displacement.set_row(static_cast<unsigned>(p), 0.0f);
        continue;
      }
      // Sliding along the brain surface: the normal part goes.
      double normal[3];
      double normalPart = 0.0;
      for (unsigned d = 0; d < 3; ++d)
      {
        normal[d] = gradient[d] / length;
        normalPart += m_Displacement(p, d) * normal[d];
      }
      // Gradient (0, 2, 0) gives the normal (0, 1, 0); a displacement of (3, 4, 0) has the normal
      // part 4 and becomes (3, 0, 0). The normal enters twice, so it does not matter whether it
      // points into or out of the brain.
      for (unsigned d = 0; d < 3; ++d)
      {
        m_Displacement(p, d) = static_cast<float>(m_Displacement(p, d) - normalPart * normal[d]);
      }
    }
  }
}

// The order of the steps matters: step 2 holds nodes at the brain boundary, step 3 releases some
// of them near the CSF, and step 4 looks for the tumour surface only among the nodes that are then
// free.
void
TumorMassEffectGenerator::ComputeBoundaryConditions()
{
  const char * caller = "[TumorMassEffectGenerator::ComputeBoundaryConditions]";
  if (!m_LabelImage || !m_BrainDistanceMap)
  {
    zelExceptionMacro(<< caller << " No label image specified");
  }
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();

  // 1. Node labels by nearest-neighbour sampling; a point outside the image keeps 0.
  auto labelFunction = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>::New();
  labelFunction->SetInputImage(m_LabelImage);
  // Label 0 is also a valid value inside the image, so a separate flag tells such nodes from those
  // outside, which step 2 fixes.
  std::vector<char> insideImage(n, 0);
  m_NodeLabels.Initialize(static_cast<unsigned>(n), 0);
  for (std::size_t p = 0; p < n; ++p)
  {
    const auto index = ToContinuousIndex(m_LabelImage.GetPointer(), mesh.GetPointCoordinates(p));
    if (!labelFunction->IsInsideBuffer(index))
    {
      continue;
    }
    const int label = static_cast<int>(labelFunction->EvaluateAtContinuousIndex(index));
    // Labels 0 to 5 are accepted. The check sees only the voxels nearest to mesh nodes, not the
    // whole image.
    if (label >= 6)
    {
      zelExceptionMacro(<< "Unexpected label value " << label);
    }
    insideImage[p] = 1;
    m_NodeLabels[static_cast<unsigned>(p)] = static_cast<unsigned char>(label);
  }

  // 2. Brain boundary: outside the image or the brain fixed, on its surface sliding.
  // CSF nodes are never held by the brain boundary, unless the CSF is a soft
  // solid (SetCSFElasticity): then it fills the skull like the tissue does.
  DistanceInterpolatorType * brainDistance = this->GetBrainDistanceInterpolator();
  m_NodeTypes.assign(n, 0);
  for (std::size_t p = 0; p < n; ++p)
  {
    if (!insideImage[p])
    {
      m_NodeTypes[p] = 2;
      continue;
    }
    if (m_NodeLabels[static_cast<unsigned>(p)] == 3 && !m_CSFHasStiffness)
    {
      continue;
    }
    // The distance is positive outside the brain: 0.7 fixes the node, 0.5 or -0.3 lets it slide,
    // and -2 leaves it free with type 0.
    const double d = brainDistance->EvaluateAtContinuousIndex(
      ToContinuousIndex(m_BrainDistanceMap.GetPointer(), mesh.GetPointCoordinates(p)));
    if (d > 0.5)
    {
      m_NodeTypes[p] = 2;
    }
    else if (std::fabs(d) <= 0.5)
    {
      m_NodeTypes[p] = 1;
    }
  }

  // 3. The CSF boundary is free: fluid does not hold the brain back. CSF
  // with a stiffness of its own has no free boundary.
  const DistanceInterpolatorType::Pointer csfDistance = this->GetLabelDistanceInterpolator(3, 3);
  // The stiffness flag sits in the loop condition, so a stiff CSF skips this whole pass.
  for (std::size_t p = 0; p < n && !m_CSFHasStiffness; ++p)
  {
    if (!insideImage[p] || m_NodeLabels[static_cast<unsigned>(p)] == 3)
    {
      continue;
    }
    const double d =
      csfDistance->EvaluateAtContinuousIndex(ToContinuousIndex(m_LabelImage.GetPointer(), mesh.GetPointCoordinates(p)));
    if (std::fabs(d) <= 0.5)
    {
      // Overrides types 1 and 2 alike: a node 0.2 from the brain surface was made sliding above,
      // but becomes free if it is also 0.4 from the CSF boundary.
      m_NodeTypes[p] = 0;
    }
  }

  // 4. Tumour surface: free nodes within 0.5 mm of the tumour boundary; a cell
  // with exactly three of them contributes a triangle facing away from the
  // nearest tumour centre. Types 1 and 2 are final here, so whether a node
  // counts does not depend on the cells visited before.
  const DistanceInterpolatorType::Pointer tumorDistance = this->GetLabelDistanceInterpolator(5, 5);
  std::vector<char>                       onSurface(n, 0);
  for (std::size_t p = 0; p < n; ++p)
  {
    if (m_NodeTypes[p] == 1 || m_NodeTypes[p] == 2)
    {
      continue;
    }
    const auto index = ToContinuousIndex(m_LabelImage.GetPointer(), mesh.GetPointCoordinates(p));
    if (tumorDistance->IsInsideBuffer(index) && std::fabs(tumorDistance->EvaluateAtContinuousIndex(index)) <= 0.5)
    {
      onSurface[p] = 1;
    }
  }
  m_SurfaceTriangles.Clear();
  for (std::size_t c = 0; c < mesh.GetNumberOfCells(); ++c)
  {
    if (!mesh.IsTetrahedron(c))
    {
      continue;
    }
    const vtkIdType * ids = mesh.GetCellPointIds(c);
    vtkIdType         surface[4];
    unsigned          count = 0;
    for (unsigned v = 0; v < 4; ++v)
    {
      if (onSurface[ids[v]])
      {
        surface[count++] = ids[v];
        // A node in the tumour band gets type 3 from any tetrahedron that uses it, even if that
        // cell has one, two or four such nodes and adds no triangle.
        m_NodeTypes[ids[v]] = 3;
      }
    }
    if (count != 3)
    {
      continue;
    }
    const double * pa = mesh.GetPointCoordinates(surface[0]);
    const double * pb = mesh.GetPointCoordinates(surface[1]);
    const double * pc = mesh.GetPointCoordinates(surface[2]);
    const double   ab[3] = { pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2] };
    const double   ac[3] = { pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2] };
    // The cross product of two edges is perpendicular to the triangle; only its sign against the
    // centre is used here, so it is not normalised.
    const double   normal[3] = { ab[1] * ac[2] - ab[2] * ac[1],
                                 ab[2] * ac[0] - ab[0] * ac[2],
                                 ab[0] * ac[1] - ab[1] * ac[0] };
    double         centroid[3];
    for (unsigned d = 0; d < 3; ++d)
    {
      centroid[d] = (pa[d] + pb[d] + pc[d]) / 3.0;
    }
    // The nearest centre, the first on ties; no centre at all fails the index check.
    unsigned nearest = 0;
    double   nearestDistance = 0.0;
    for (unsigned k = 0; k < std::max(1U, m_TumorCenters.GetSize()); ++k)
    {
      const vnl_vector<float> & center = m_TumorCenters[k];
      double                    squared = 0.0;
      for (unsigned d = 0; d < 3; ++d)
      {
        squared += (centroid[d] - center[d]) * (centroid[d] - center[d]);
      }
      if (k == 0 || squared < nearestDistance)
      {
        nearest = k;
        nearestDistance = squared;
      }
    }
    const vnl_vector<float> & center = m_TumorCenters[nearest];
    double                    outward = 0.0;
    for (unsigned d = 0; d < 3; ++d)
    {
      outward += (centroid[d] - center[d]) * normal[d];
    }
    // Swapping two corners reverses the cross product. With the centre at the origin and corners
    // (1,0,0), (1,0,1), (1,1,0), the normal is (-1,0,0) and outward is -1, so the last two corners
    // change places and the normal becomes (1,0,0). ComputeForces relies on this corner order for
    // the direction of the push.
    if (outward < 0.0)
    {
      std::swap(surface[1], surface[2]);
    }
    SurfaceTriangle triangle;
    for (unsigned k = 0; k < 3; ++k)
    {
      triangle.PointIds[k] = static_cast<uint32_t>(surface[k]);
      m_NodeTypes[surface[k]] = 3;
    }
    m_SurfaceTriangles.Append(triangle);
  }
}

// Each stored triangle is measured at the present point positions and its force shared among its
// corners; the sum is then restricted at sliding nodes and smoothed. The matrix is resized and
// zeroed first, so nothing the caller had in it survives.
void
TumorMassEffectGenerator::ComputeForces(vnl_matrix<float> & forces)
{
  const char *                  caller = "[TumorMassEffectGenerator::ComputeForces]";
  const LinearTetrahedralMesh & mesh = this->GetSolverMesh(caller);
  const std::size_t             n = mesh.GetNumberOfPoints();
  if (m_NodeTypes.size() != n)
  {
    zelExceptionMacro(<< caller << " " << m_NodeTypes.size() << " node types for a mesh of " << n << " points");
  }
  // The pressure is held in MPa, hence the factor 1000 to print kPa.
  zelLogMacro(<< "    Computing surface forces with pressure = " << m_Pressure * 1000.0 << " kPa\n");

  forces.set_size(static_cast<unsigned>(n), 3);
  forces.fill(0.0f);
  for (unsigned t = 0; t < m_SurfaceTriangles.GetSize(); ++t)
  {
    const SurfaceTriangle & triangle = m_SurfaceTriangles[t];
    float                   p[3][3];
    for (unsigned k = 0; k < 3; ++k)
    {
      // The triangles were stored by an earlier call, so their ids are checked before they index
      // the points and the force rows.
      if (triangle.PointIds[k] >= n)
      {
        zelExceptionMacro(<< caller << " Surface triangle " << t << " refers to point " << triangle.PointIds[k]
                          << " of a mesh of " << n << " points");
      }
      const double * x = mesh.GetPointCoordinates(triangle.PointIds[k]);
      for (unsigned d = 0; d < 3; ++d)
      {
        p[k][d] = static_cast<float>(x[d]);
      }
    }
    const float       ab[3] = { p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2] };
    const float       ac[3] = { p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2] };
    vnl_vector<float> normal(3);
    normal[0] = ab[1] * ac[2] - ab[2] * ac[1];
    normal[1] = ab[2] * ac[0] - ab[0] * ac[2];
    normal[2] = ab[0] * ac[1] - ab[1] * ac[0];
    const float length = normal.two_norm();
    // Written as a negation so that a NaN length is skipped as well as a degenerate triangle,
    // which has no normal to push along.
    if (!(length >= 1e-20f))
    {
      continue;
    }
    // The cross product is as long as twice the triangle's area.
    const float area = 0.5f * length;
    // The pressure pushes along the outward normal, spread by kappa.
    const VonMisesFisherDistribution directions(normal / length, m_Kappa);
    // One direction is generated per triangle and used for all three corners, so the triangle is
    // pushed as a whole.
    const vnl_vector<float>          u = directions.Generate();
    // Each corner takes a third of the force. A right triangle with legs 2 and 3 has length 6 and
    // area 3; at a pressure of 0.01 its force is 0.03, or 0.01 per corner. A node adds up the
    // shares of all its triangles.
    const float                      share = static_cast<float>(area * m_Pressure) / 3.0f;
    for (unsigned k = 0; k < 3; ++k)
    {
      for (unsigned d = 0; d < 3; ++d)
      {
        forces(triangle.PointIds[k], d) += u[d] * share;
      }
    }
  }

  // Sliding nodes take no force across the brain surface.
  for (std::size_t p = 0; p < n; ++p)
  {
    if (m_NodeTypes[p] != 1)
    {
      continue;
    }
    double gradient[3];
    if (!this->ComputeBrainDistanceGradient(mesh.GetPointCoordinates(p), gradient))
    {
      continue;
    }
    const double length = std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
    // Matches the displacement rule: where the map is flat the node is held, so it takes no force
    // either.
    if (length < 1e-20)
    {
      forces.set_row(static_cast<unsigned>(p), 0.0f);
      continue;
    }
    double normalPart = 0.0;
    for (unsigned d = 0; d < 3; ++d)
    {
      normalPart += forces(p, d) * (gradient[d] / length);
    }
    for (unsigned d = 0; d < 3; ++d)
    {
      forces(p, d) = static_cast<float>(forces(p, d) - normalPart * (gradient[d] / length));
    }
  }

  // Smoothing comes after the projection and can spread force to other nodes, which is why
  // RefineDisplacementConjugateGradient projects its copy of the forces again.
  this->SmoothNodeVectors(forces);
}
