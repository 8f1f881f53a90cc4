#ifndef quellix_common_Heap_h
#define quellix_common_Heap_h

#include "common/DynArray.h"

/** \class Heap
 * \brief A binary min-heap in T's operator< order, kept in a DynArray.
 *
 * Positions are 1-based: position k is element k - 1, its children 2k and
 * 2k + 1. Ties keep the parent above its child, and between two equal
 * children the left one moves up.
 */
template <class T>
class Heap : public DynArray<T>
{
public:
  Heap() = default;

  void Insert(const T & x);
  /** Removes and returns the first element in T's order; raises zel::Exception when empty. */
  T ExtractMinimum();

  bool IsEmpty() const { return this->m_Size == 0; }
};

#include "common/Heap.hxx"

#endif
