#ifndef quellix_common_DynArray_h
#define quellix_common_DynArray_h

#include <cstdint>

/** \class DynArray
 * \brief A growable array with checked element access.
 *
 * Storage is always allocated (5 elements when empty) and grows to
 * 2 * capacity + 1 when an append finds it full. Elements are moved with T's
 * assignment, so smart-pointer elements keep their reference counts.
 * Misuse raises zel::Exception. Not synchronised.
 */
template <class T>
class DynArray
{
public:
  DynArray();
  DynArray(const DynArray & other);
  DynArray & operator=(const DynArray & other);
  ~DynArray();

  uint32_t GetSize() const { return m_Size; }
  uint32_t GetCapacity() const { return m_Capacity; }

  T &       operator[](unsigned i);
  const T & operator[](unsigned i) const;

  void Append(const T & x);
  /** Reserves room for n elements (capacity n + 1); does nothing when n == 0 or size >= n. */
  void Allocate(unsigned n);
  /** n copies of value; capacity n + 1. */
  void Initialize(unsigned n, const T & value);
  void Clear();
  /** Removes element i, keeping the order of the rest. */
  void Remove(unsigned i);

protected:
  static constexpr uint32_t DefaultCapacity = 5;

  /** The one allocation step: n default-constructed elements, or an exception. */
  static T * AllocateStorage(uint32_t n);
  void       ReplaceStorage(uint32_t newCapacity);

  T *      m_Data;
  uint32_t m_Capacity;
  uint32_t m_Size;
};

#include "common/DynArray.hxx"

#endif
