/*
 * Labels a volume in a single raster pass, then makes whole-buffer passes that turn provisional
 * labels into ranks by size. The output buffer doubles as working storage: it holds provisional
 * labels first, then root labels, then final ranks, while a small table records which root each
 * label belongs to. The order of the passes matters, because sizes are counted on root labels and
 * ranks are looked up through them. The two region overrides make the pipeline supply and produce
 * the whole volume, since one component can span all of it.
 */
#ifndef quellix_filters_ConnectedComponentsFilter_hxx
#define quellix_filters_ConnectedComponentsFilter_hxx

#include "common/Heap.h"

#include <array>

template<typename TInputImage, typename TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * input = const_cast<InputImageType *>(this->GetInput()))
  {
    // Widened after the superclass call, which sets the input region from the output's and would
    // otherwise overwrite this.
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

template<typename TInputImage, typename TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

template<typename TInputImage, typename TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::GenerateData()
{
  const InputImageType * input = this->GetInput();
  OutputImageType *      output = this->GetOutput();

  zelDebugMacro(<< "maxNumberOfClusters = " << MaximumNumberOfClusters);
  zelDebugMacro(<< "Allocate output");
  const typename InputImageType::RegionType region = input->GetBufferedRegion();
  output->SetBufferedRegion(region);
  output->SetRequestedRegion(region);
  output->SetSpacing(input->GetSpacing());
  output->SetOrigin(input->GetOrigin());
  output->Allocate();
  // The scan reads neighbours it has not reached yet, so these must hold 0 and count as
  // background.
  output->FillBuffer(OutputPixelType {});

  std::array<ClusterRecord, MaximumNumberOfClusters + 1> table;
  for (unsigned i = 0; i <= MaximumNumberOfClusters; ++i)
  {
    // Each label starts as its own root, and entry 0 keeps mapping to 0, so background lookups
    // need no special case.
    table[i].label = i;
    table[i].rank = 0;
    table[i].count = 0;
  }
  // Highest provisional label issued so far, not the number of separate components.
  unsigned clusterCount = 0;

  const auto             size = region.GetSize();
  const long             nx = static_cast<long>(size[0]);
  const long             ny = static_cast<long>(size[1]);
  const long             nz = static_cast<long>(size[2]);
  const long             sliceSize = nx * ny;
  const std::size_t      numberOfVoxels = static_cast<std::size_t>(sliceSize * nz);
  const InputPixelType * in = input->GetBufferPointer();
  OutputPixelType *      out = output->GetBufferPointer();
  const auto             clusterOf = [&](long offset) -> unsigned { return static_cast<unsigned>(out[offset]); };
  const auto             clamp = [](long v, long n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); };

  // A 3x3x3 window over the labels written so far; positions outside the volume repeat
  // the nearest voxel inside, so they only ever repeat a neighbour that is already counted.
  zelDebugMacro(<< "Search clusters");
  for (long z = 0; z < nz; ++z)
  {
    const long zs[3] = { clamp(z - 1, nz) * sliceSize, z * sliceSize, clamp(z + 1, nz) * sliceSize };
    for (long y = 0; y < ny; ++y)
    {
      // Entries are buffer offsets, not coordinates. With nx = 10 and ny = 4, row 0 gives 0, 0, 10
      // and row 3 gives 20, 30, 30.
      const long ys[3] = { clamp(y - 1, ny) * nx, y * nx, clamp(y + 1, ny) * nx };
      for (long x = 0; x < nx; ++x)
      {
        const long centre = zs[1] + ys[1] + x;
        if (in[centre] == InputPixelType {})
        {
          continue;
        }
        const long xs[3] = { clamp(x - 1, nx), x, clamp(x + 1, nx) };

        // The centre is still unwritten, so r starts at 0, meaning that no component has been
        // found for this voxel yet.
        unsigned r = table[clusterOf(centre)].label;
        for (int k = 0; k < 3; ++k)
        {
          for (int j = 0; j < 3; ++j)
          {
            for (int i = 0; i < 3; ++i)
            {
              const unsigned s = table[clusterOf(zs[k] + ys[j] + xs[i])].label;
              if (s == 0)
              {
                continue;
              }
              if (r == 0)
              {
                r = s;
                continue;
              }
              unsigned survivor = r;
              unsigned dropped = s;
              if (table[r].label != r)
              {
                survivor = s;
                dropped = r;
              }
              r = survivor;
              if (survivor != dropped)
              {
                // Redirecting every label of the dropped root at once keeps the table flat, so one
                // lookup always yields a root. If 2 and 3 both map to 2 and root 1 survives, both
                // map to 1 afterwards. Voxels already written keep their old label and are
                // resolved through the table.
                for (unsigned c = 1; c <= clusterCount; ++c)
                {
                  if (table[c].label == dropped)
                  {
                    table[c].label = survivor;
                  }
                }
              }
            }
          }
        }
        if (r == 0)
        {
          // Once the table is full, every further component shares the last label.
          r = clusterCount + 1;
          if (r > MaximumNumberOfClusters)
          {
            // clusterCount then stays at 254, which keeps every index into the table within its
            // 255 entries.
            r = MaximumNumberOfClusters;
          }
          clusterCount = r;
        }
        // Provisional labels are read back from this buffer, so the output pixel type must be able
        // to represent values up to 254.
        out[centre] = static_cast<OutputPixelType>(static_cast<unsigned char>(r));
      }
    }
  }

  zelDebugMacro(<< "Tracing cluster references");
  for (unsigned i = 1; i <= clusterCount; ++i)
  {
    unsigned root = i;
    while (table[root].label != root)
    {
      root = table[root].label;
    }
    table[i].label = root;
  }

  unsigned components = 0;
  for (unsigned i = 1; i <= clusterCount; ++i)
  {
    // Only a root maps to itself, so this counts components after merging; the total goes only to
    // the debug message.
    if (table[i].label == i)
    {
      ++components;
    }
  }
  zelDebugMacro(<< "n = " << components);

  zelDebugMacro(<< "Relabel 1");
  for (std::size_t v = 0; v < numberOfVoxels; ++v)
  {
    if (out[v] != OutputPixelType {})
    {
      // Must precede the counting, so that all voxels of a component add to its root's record and
      // merged labels keep a count of 0.
      out[v] = static_cast<OutputPixelType>(table[static_cast<unsigned>(out[v])].label);
    }
  }

  zelDebugMacro(<< "Compute cluster sizes");
  for (std::size_t v = 0; v < numberOfVoxels; ++v)
  {
    if (out[v] != OutputPixelType {})
    {
      ++table[static_cast<unsigned>(out[v])].count;
    }
  }

  // The heap hands out the largest remaining component first; equal sizes leave it in the
  // order its sift rules give for records inserted by increasing provisional label.
  Heap<ClusterRecord> heap;
  for (unsigned i = 0; i <= clusterCount; ++i)
  {
    // Skips merged labels, and entry 0 too, because background voxels are never counted.
    if (table[i].count != 0)
    {
      heap.Insert(table[i]);
    }
  }
  unsigned rank = 0;
  while (!heap.IsEmpty())
  {
    const ClusterRecord largest = heap.ExtractMinimum();
    ++rank;
    if (rank > clusterCount)
    {
      break;
    }
    if (largest.label != 0 && table[largest.label].rank == 0)
    {
      // The rank goes into the table at the root's own label, where the last pass looks it up. If
      // root 1 has 5 voxels and root 4 has 9, root 4 gets rank 1 and root 1 gets rank 2.
      table[largest.label].rank = rank;
    }
  }

  zelDebugMacro(<< "Relabel 2");
  for (std::size_t v = 0; v < numberOfVoxels; ++v)
  {
    if (out[v] != OutputPixelType {})
    {
      out[v] = static_cast<OutputPixelType>(static_cast<unsigned char>(table[static_cast<unsigned>(out[v])].rank));
    }
  }
}

template<typename TInputImage, typename TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaximumNumberOfClusters: " << MaximumNumberOfClusters << std::endl;
}

#endif
