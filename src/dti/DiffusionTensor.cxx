/*
 * Stores a symmetric matrix as six floats and converts to and from the full 3x3 form. The setters
 * pass their values through FiniteOrZero, and ForcePositiveDefinite goes through the full matrix
 * and its eigensystem and back through SetMatrix.
 */
#include "dti/DiffusionTensor.h"

#include "dti/SymmetricEigensystem.h"

#include <cassert>
#include <cmath>

namespace
{
inline float
FiniteOrZero(double value)
{
  // The test comes after the narrowing, so a finite double beyond the range of float, such as
  // 1e40, is stored as 0 too.
  const float stored = static_cast<float>(value);
  return std::isfinite(stored) ? stored : 0.0f;
}
} // namespace

DiffusionTensor::DiffusionTensor()
  : m_Components { static_cast<float>(EigenvalueFloor), 0.0f, 0.0f,
                   static_cast<float>(EigenvalueFloor), 0.0f, static_cast<float>(EigenvalueFloor) }
{
}

DiffusionTensor
DiffusionTensor::Isotropic(double value)
{
  // The default tensor already has zero off-diagonal elements, so only components 0, 3 and 5, the
  // diagonal, need a value.
  DiffusionTensor tensor;
  tensor.m_Components[0] = tensor.m_Components[3] = tensor.m_Components[5] = FiniteOrZero(value);
  return tensor;
}

void
DiffusionTensor::SetComponent(unsigned int index, double value)
{
  assert(index < NumberOfComponents);
  m_Components[index] = FiniteOrZero(value);
}

DiffusionTensor::MatrixType
DiffusionTensor::GetMatrix() const
{
  MatrixType m;
  m(0, 0) = m_Components[0];
  m(0, 1) = m(1, 0) = m_Components[1];
  m(0, 2) = m(2, 0) = m_Components[2];
  m(1, 1) = m_Components[3];
  m(1, 2) = m(2, 1) = m_Components[4];
  m(2, 2) = m_Components[5];
  return m;
}

void
DiffusionTensor::SetMatrix(const MatrixType & matrix)
{
  m_Components[0] = FiniteOrZero(matrix(0, 0));
  m_Components[1] = FiniteOrZero(matrix(0, 1));
  m_Components[2] = FiniteOrZero(matrix(0, 2));
  m_Components[3] = FiniteOrZero(matrix(1, 1));
  m_Components[4] = FiniteOrZero(matrix(1, 2));
  m_Components[5] = FiniteOrZero(matrix(2, 2));
}

void
DiffusionTensor::ForcePositiveDefinite()
{
  SymmetricEigensystem eigen(this->GetMatrix());
  for (unsigned int i = 0; i < 3; ++i)
  {
    // Only the eigenvalues change and the axes stay: eigenvalues -0.001, 0.002 and 0.003 become
    // 1e-20, 0.002 and 0.003.
    if (eigen.Eigenvalues[i] < EigenvalueFloor)
    {
      eigen.Eigenvalues[i] = static_cast<float>(EigenvalueFloor);
    }
  }
  this->SetMatrix(eigen.Recompose());
}

DiffusionTensor &
DiffusionTensor::operator/=(double s)
{
  for (float & c : m_Components)
  {
    c = static_cast<float>(c / s);
  }
  return *this;
}

bool
DiffusionTensor::operator==(const DiffusionTensor & other) const
{
  for (unsigned int i = 0; i < NumberOfComponents; ++i)
  {
    // Compared exactly, without a tolerance, so tensors that differ only by round-off are unequal.
    if (m_Components[i] != other.m_Components[i])
    {
      return false;
    }
  }
  return true;
}

std::ostream &
operator<<(std::ostream & os, const DiffusionTensor & tensor)
{
  os << "[";
  for (unsigned int i = 0; i < DiffusionTensor::NumberOfComponents; ++i)
  {
    os << (i ? ", " : "") << tensor.GetComponent(i);
  }
  return os << "]";
}
