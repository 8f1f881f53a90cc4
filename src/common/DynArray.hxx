/*
 * Implements a growable array whose elements live in one heap block that the object owns.
 * Operations that change the capacity obtain a new block through AllocateStorage, fill it, and
 * only then delete the old one and adopt the new, so a failed allocation leaves the array as it
 * was. Slots beyond the size hold constructed elements too, so appending is an assignment.
 */
#ifndef quellix_common_DynArray_hxx
#define quellix_common_DynArray_hxx

#include "common/Exception.h"

#include <new>

template <class T>
T *
DynArray<T>::AllocateStorage(uint32_t n)
{
  // The nothrow form reports exhausted memory as null, which lets the failure surface as a
  // zel::Exception instead of std::bad_alloc.
  T * storage = new (std::nothrow) T[n];
  if (storage == nullptr)
  {
    zelExceptionMacro(<< "DynArray: Failed allocating " << n << " elements");
  }
  return storage;
}

// Precondition: newCapacity is at least m_Size, because every current element is copied into the
// new block. References to elements become invalid.
template <class T>
void
DynArray<T>::ReplaceStorage(uint32_t newCapacity)
{
  T * storage = AllocateStorage(newCapacity);
  for (uint32_t i = 0; i < m_Size; ++i)
  {
    storage[i] = m_Data[i];
  }
  delete[] m_Data;
  m_Data = storage;
  m_Capacity = newCapacity;
}

template <class T>
DynArray<T>::DynArray()
  : m_Data(AllocateStorage(DefaultCapacity))
  , m_Capacity(DefaultCapacity)
  , m_Size(0)
{}

template <class T>
DynArray<T>::DynArray(const DynArray & other)
  : m_Data(AllocateStorage(other.m_Capacity))
  , m_Capacity(other.m_Capacity)
  , m_Size(other.m_Size)
{
  for (uint32_t i = 0; i < m_Size; ++i)
  {
    m_Data[i] = other.m_Data[i];
  }
}

template <class T>
DynArray<T> &
DynArray<T>::operator=(const DynArray & other)
{
  if (this == &other)
  {
    return *this;
  }
  // Obtain the new storage first so that a failed allocation leaves the array unchanged.
  T * storage = AllocateStorage(other.m_Capacity);
  for (uint32_t i = 0; i < other.m_Size; ++i)
  {
    storage[i] = other.m_Data[i];
  }
  delete[] m_Data;
  m_Data = storage;
  m_Capacity = other.m_Capacity;
  m_Size = other.m_Size;
  return *this;
}

template <class T>
DynArray<T>::~DynArray()
{
  delete[] m_Data;
}

template <class T>
T &
DynArray<T>::operator[](unsigned i)
{
  if (i >= m_Size)
  {
    zelExceptionMacro(<< "DynArray[i] access out of bounds, index = " << i << ", size = " << m_Size);
  }
  return m_Data[i];
}

template <class T>
const T &
DynArray<T>::operator[](unsigned i) const
{
  if (i >= m_Size)
  {
    zelExceptionMacro(<< "DynArray[i] access out of bounds, index = " << i << ", size = " << m_Size);
  }
  return m_Data[i];
}

template <class T>
void
DynArray<T>::Append(const T & x)
{
  if (m_Size == m_Capacity)
  {
    // Copy first: x may be an element of this array.
    const T value = x;
    // From the default capacity this gives 5, 11, 23 and so on, so copying stays rare as the array
    // grows.
    ReplaceStorage(2 * m_Capacity + 1);
    m_Data[m_Size++] = value;
    return;
  }
  m_Data[m_Size++] = x;
}

template <class T>
void
DynArray<T>::Allocate(unsigned n)
{
  if (n == 0 || m_Size >= n)
  {
    return;
  }
  // The capacity can also drop here: with size 3 and capacity 23, Allocate(5) leaves a capacity of
  // 6.
  ReplaceStorage(n + 1);
}

template <class T>
void
DynArray<T>::Initialize(unsigned n, const T & value)
{
  const T v = value;
  T *     storage = AllocateStorage(n + 1);
  for (unsigned i = 0; i < n; ++i)
  {
    storage[i] = v;
  }
  delete[] m_Data;
  m_Data = storage;
  m_Capacity = n + 1;
  m_Size = n;
}

template <class T>
void
DynArray<T>::Clear()
{
  // A fresh block, rather than just a zero size, destroys the old elements and releases what they
  // hold.
  T * storage = AllocateStorage(DefaultCapacity);
  delete[] m_Data;
  m_Data = storage;
  m_Capacity = DefaultCapacity;
  m_Size = 0;
}

template <class T>
void
DynArray<T>::Remove(unsigned i)
{
  if (i >= m_Size)
  {
    zelExceptionMacro(<< "DynArray::Remove access out of bounds, index = " << i << ", size = " << m_Size);
  }
  // Removing index 1 from a, b, c, d shifts c and d down; removing the last element shifts
  // nothing.
  for (uint32_t k = i + 1; k < m_Size; ++k)
  {
    m_Data[k - 1] = m_Data[k];
  }
  --m_Size;
  // Drop the reference held by the vacated slot (matters for smart pointers).
  m_Data[m_Size] = T();
}

#endif
