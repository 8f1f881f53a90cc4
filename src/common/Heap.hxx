/*
 * Keeps the smallest element at the front of the array: Insert moves larger parents down until the
 * new value fits, and ExtractMinimum puts the last element at the root and swaps it downwards.
 */
#ifndef quellix_common_Heap_hxx
#define quellix_common_Heap_hxx

#include "common/Exception.h"

#include <utility>

template <class T>
void
Heap<T>::Insert(const T & x)
{
  // The copy keeps the value intact if x refers to an element that the moves below overwrite.
  const T value = x;
  this->Append(value);
  unsigned n = this->m_Size;
  while (n > 1)
  {
    const unsigned p = n / 2;
    if (!(value < this->m_Data[p - 1]))
    {
      break;
    }
    this->m_Data[n - 1] = this->m_Data[p - 1];
    n = p;
  }
  this->m_Data[n - 1] = value;
}

template <class T>
T
Heap<T>::ExtractMinimum()
{
  if (this->m_Size == 0)
  {
    zelExceptionMacro(<< "[Heap::ExtractMinimum] Heap is empty");
  }
  T result = this->m_Data[0];
  this->m_Data[0] = this->m_Data[this->m_Size - 1];
  this->Remove(this->m_Size - 1);

  const unsigned n = this->m_Size;
  unsigned       k = 1;
  for (;;)
  {
    unsigned c = k;
    if (2 * k <= n && this->m_Data[2 * k - 1] < this->m_Data[k - 1])
    {
      c = 2 * k;
    }
    // Compares with the smaller so far: parent 5 with children 3 and 2 picks 2.
    if (2 * k + 1 <= n && this->m_Data[2 * k] < this->m_Data[c - 1])
    {
      c = 2 * k + 1;
    }
    if (c == k)
    {
      break;
    }
    std::swap(this->m_Data[k - 1], this->m_Data[c - 1]);
    k = c;
  }
  return result;
}

#endif
