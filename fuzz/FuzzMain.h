#ifndef quellix_fuzz_FuzzMain_h
#define quellix_fuzz_FuzzMain_h

/** The driver of a fuzz target: the target defines FuzzOneInput, which must
 * return normally for every input and aborts on a broken invariant.
 *
 * main runs every file named on the command line once: one test case of the
 * fuzzer, which starts the target once per input (AFL++'s GCC mode has no
 * persistent loop on Debian 12: its plugin mode does not load there), or a
 * corpus replay with random edits, the bounded smoke run of the sanitized
 * checks. */

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

void FuzzOneInput(const unsigned char * data, std::size_t size);

/** Stops the target where the fuzzer (or the sanitized replay) sees it. */
#define FUZZ_CHECK(condition, what)                                                                                    \
  do                                                                                                                   \
  {                                                                                                                    \
    if (!(condition))                                                                                                  \
    {                                                                                                                  \
      std::fprintf(stderr, "fuzz check failed: %s (%s)\n", what, #condition);                                          \
      std::abort();                                                                                                    \
    }                                                                                                                  \
  } while (false)

/** A random edit of an input: bit flips, bytes set, inserted, removed or
 * repeated, a piece of another input, or a token the parsers treat
 * specially. Deterministic for a given generator state. */
inline std::string
Mutated(std::string input, const std::vector<std::string> & inputs, std::mt19937 & random)
{
  static const char * const tokens[] = { "\n", "\r", " = ", "=", "NDims = ", "DimSize = ", "ElementType = MET_FLOAT",
                                         "ElementDataFile = LOCAL\n", "CompressedData = True\n", "CompressedDataSize = ",
                                         "HeaderSize = -1\n", "ElementNumberOfChannels = ", "4294967296",
                                         "18446744073709551615", "-1", "0", "1e400", "nan", "&#13;", "&amp;", "&#1;",
                                         "<![CDATA[", "]]>", "<disable-qhull/>", "</tumor-simulation-parameters>",
                                         "<dataset-name>", "\xff", "\xc3\xa4", "\xed\xa0\x80" };
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits; ++e)
  {
    const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 7)
    {
      case 0:
        if (at < input.size())
        {
          input[at] = static_cast<char>(input[at] ^ (1 << (random() % 8)));
        }
        break;
      case 1:
        if (at < input.size())
        {
          input[at] = static_cast<char>(random() % 256);
        }
        break;
      case 2:
        input.insert(at, 1 + random() % 8, static_cast<char>(random() % 256));
        break;
      case 3:
        input.erase(at, 1 + random() % 64);
        break;
      case 4:
        if (at < input.size())
        {
          input.insert(at, input.substr(at, 1 + random() % 32));
        }
        break;
      case 5:
      {
        const std::string & other = inputs[random() % inputs.size()];
        const std::size_t   from = other.empty() ? 0 : random() % other.size();
        input.insert(at, other.substr(from, 1 + random() % 128));
        break;
      }
      default:
        input.insert(at, tokens[random() % (sizeof(tokens) / sizeof(tokens[0]))]);
    }
  }
  return input;
}

/** Runs the named inputs once each; with "--mutate N" first, also N random
 * edits of them (a bounded, repeatable smoke run without a fuzzer). */
int
main(int argc, char * argv[])
{
  int         first = 1;
  std::size_t mutations = 0;
  if (argc > 2 && std::string(argv[1]) == "--mutate")
  {
    mutations = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    first = 3;
  }
  std::vector<std::string> inputs;
  for (int i = first; i < argc; ++i)
  {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in)
    {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  for (const std::string & input : inputs)
  {
    FuzzOneInput(reinterpret_cast<const unsigned char *>(input.data()), input.size());
  }
  std::mt19937 random(20261222U);
  for (std::size_t m = 0; m < mutations && !inputs.empty(); ++m)
  {
    const std::string input = Mutated(inputs[m % inputs.size()], inputs, random);
    FuzzOneInput(reinterpret_cast<const unsigned char *>(input.data()), input.size());
  }
  std::printf("%zu inputs and %zu edits of them ran\n", inputs.size(), mutations);
  return 0;
}

#endif
