/*
 * Checks that DynArray keeps its growth rule, bounds messages and element ownership, and that Heap
 * hands out elements in operator< order with a fixed rule for ties. Error cases go through one
 * helper that runs a callable and reduces the exception to its message, so the expected strings
 * need no source location. The exact capacities and the tie order are asserted too, so a change to
 * either fails here even if the contents stay right.
 */
#include "common/DynArray.h"
#include "common/Exception.h"
#include "common/Heap.h"

#include <gtest/gtest.h>
#include <itkImage.h>

#include <string>

namespace
{

// Returns an empty string if f does not throw, which lets the same helper check valid accesses.
// Both streams are captured so that output written while raising does not clutter the test log.
template <class F>
std::string
MessageOf(F && f)
{
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::string message;
  try
  {
    f();
  }
  catch (const zel::Exception & e)
  {
    const std::string text = e.what();
    // The first line of what() is the location. Without a line break, find gives npos, and npos +
    // 1 wraps to 0, so the whole text is returned.
    message = text.substr(text.find('\n') + 1);
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  return message;
}

TEST(DynArray, GrowsToTwiceCapacityPlusOne)
{
  DynArray<int> a;
  EXPECT_EQ(a.GetSize(), 0U);
  EXPECT_EQ(a.GetCapacity(), 5U);
  // Growth happens on the append that finds the array full: the 6th gives 2 * 5 + 1 = 11, the 12th
  // 2 * 11 + 1 = 23.
  const uint32_t expectedCapacity[] = { 5, 5, 5, 5, 5, 11, 11, 11, 11, 11, 11, 23 };
  for (int i = 0; i < 12; ++i)
  {
    a.Append(i);
    EXPECT_EQ(a.GetCapacity(), expectedCapacity[i]) << "after append " << i + 1;
  }
  for (int i = 0; i < 12; ++i)
  {
    EXPECT_EQ(a[i], i);
  }
}

TEST(DynArray, AllocateInitializeClear)
{
  DynArray<int> a;
  a.Append(1);
  a.Append(2);
  a.Append(3);
  a.Allocate(10);
  EXPECT_EQ(a.GetCapacity(), 11U);
  EXPECT_EQ(a.GetSize(), 3U);
  EXPECT_EQ(a[2], 3);
  // Requests below the present capacity, zero included, must not shrink it.
  a.Allocate(2);
  a.Allocate(0);
  EXPECT_EQ(a.GetCapacity(), 11U);

  // Unlike Allocate, this replaces the contents and lets the capacity fall from 11 to 5.
  a.Initialize(4, 7);
  EXPECT_EQ(a.GetSize(), 4U);
  EXPECT_EQ(a.GetCapacity(), 5U);
  for (unsigned i = 0; i < 4; ++i)
  {
    EXPECT_EQ(a[i], 7);
  }
  a.Clear();
  EXPECT_EQ(a.GetSize(), 0U);
  EXPECT_EQ(a.GetCapacity(), 5U);
}

TEST(DynArray, RemoveKeepsOrderAndChecksBounds)
{
  DynArray<std::string> a;
  a.Append("a");
  a.Append("b");
  a.Append("c");
  // Index 3 equals the size, the first invalid index; the failed call must leave the array
  // unchanged.
  EXPECT_EQ(MessageOf([&] { a.Remove(3); }), "DynArray::Remove access out of bounds, index = 3, size = 3");
  EXPECT_EQ(a.GetSize(), 3U);
  a.Remove(0);
  ASSERT_EQ(a.GetSize(), 2U);
  EXPECT_EQ(a[0], "b");
  EXPECT_EQ(a[1], "c");
  EXPECT_EQ(MessageOf([&] { a[2]; }), "DynArray[i] access out of bounds, index = 2, size = 2");
  EXPECT_EQ(MessageOf([&] { a[1]; }), "");
}

TEST(DynArray, CopiesShareSmartPointerTargets)
{
  using ImageType = itk::Image<float, 3>;
  ImageType::Pointer image = ImageType::New();
  const int          before = image->GetReferenceCount();
  DynArray<ImageType::Pointer> list;
  list.Append(image);
  EXPECT_EQ(image->GetReferenceCount(), before + 1);
  {
    DynArray<ImageType::Pointer> copy(list);
    EXPECT_EQ(copy[0].GetPointer(), image.GetPointer());
    EXPECT_EQ(image->GetReferenceCount(), before + 2);
    DynArray<ImageType::Pointer> assigned;
    assigned = list;
    EXPECT_EQ(image->GetReferenceCount(), before + 3);
  }
  EXPECT_EQ(image->GetReferenceCount(), before + 1);
  // Remove has to release the stored pointer as well as lower the size; one left in the vacated
  // slot would keep the count at before + 1.
  list.Remove(0);
  EXPECT_EQ(image->GetReferenceCount(), before);
}

// Larger counts precede smaller ones, as for the component ranking.
struct Cluster
{
  uint32_t count{ 0 };
  // Insertion number, which tells elements of equal count apart.
  int      tag{ 0 };
  bool     operator<(const Cluster & other) const { return count > other.count; }
};

TEST(Heap, ExtractsInOrderAndFailsWhenEmpty)
{
  Heap<Cluster> heap;
  int           tag = 0;
  for (uint32_t count : { 5U, 9U, 9U, 1U })
  {
    heap.Insert(Cluster{ count, tag++ });
  }
  EXPECT_EQ(heap.GetSize(), 4U);
  const uint32_t expected[] = { 9, 9, 5, 1 };
  for (uint32_t count : expected)
  {
    ASSERT_FALSE(heap.IsEmpty());
    EXPECT_EQ(heap.ExtractMinimum().count, count);
  }
  EXPECT_TRUE(heap.IsEmpty());
  EXPECT_EQ(MessageOf([&] { heap.ExtractMinimum(); }), "[Heap::ExtractMinimum] Heap is empty");
}

TEST(Heap, SortsALongSequence)
{
  Heap<int> heap;
  uint32_t  x = 12345;
  for (int i = 0; i < 500; ++i)
  {
    // Unsigned wrap-around makes this a repeatable pseudo-random sequence; the values lie in 0 to
    // 999, so -1 below is under the smallest.
    x = x * 1103515245U + 12345U;
    heap.Insert(static_cast<int>((x >> 16) % 1000));
  }
  int previous = -1;
  while (!heap.IsEmpty())
  {
    const int value = heap.ExtractMinimum();
    ASSERT_GE(value, previous);
    previous = value;
  }
}

TEST(Heap, TiesKeepTheParentAndPreferTheLeftChild)
{
  // Three equal counts: the first inserted stays on top; after it is taken,
  // the last element moves to the root, and between equal children the left
  // one (the second inserted) comes up.
  Heap<Cluster> heap;
  heap.Insert(Cluster{ 4, 0 });
  heap.Insert(Cluster{ 4, 1 });
  heap.Insert(Cluster{ 4, 2 });
  // Count 1 sorts last. Once tag 0 is taken, tag 3 moves to the root and tag 1, the left child,
  // replaces it.
  heap.Insert(Cluster{ 1, 3 });
  EXPECT_EQ(heap.ExtractMinimum().tag, 0);
  EXPECT_EQ(heap.ExtractMinimum().tag, 1);
  EXPECT_EQ(heap.ExtractMinimum().tag, 2);
  EXPECT_EQ(heap.ExtractMinimum().tag, 3);
}

} // namespace
