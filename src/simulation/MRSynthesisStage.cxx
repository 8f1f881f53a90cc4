#include "common/ConcurrentTasks.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "simulation/LoadDataSet.h"
#include "simulation/MRImageSynthesis.h"
#include "simulation/OutputWriters.h"
#include "simulation/TumourAppearance.h"
#include "simulation/SimulationStages.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace
{
using ImageType = MRImageSynthesis::ImageType;

/** Reads several textures side by side (inflating a file runs on one thread). */
std::vector<ImageType::Pointer>
ReadTextures(const HealthyBrainDataSet & data, const std::vector<std::string> & fileNames)
{
  std::vector<ImageType::Pointer>    textures(fileNames.size());
  std::vector<std::function<void()>> tasks;
  for (std::size_t k = 0; k < fileNames.size(); ++k)
  {
    tasks.emplace_back([&, k]() { textures[k] = ReadTexture(data, fileNames[k]); });
  }
  RunConcurrently(tasks);
  return textures;
}
} // namespace

void
MRSynthesisStage(const RunSettings &         settings,
                 const HealthyBrainDataSet & data,
                 ProbabilityList &           tissue,
                 ProbabilityList &           enhanced,
                 const ImageType *           healthyEnhancement)
{
  zelLogMacro(<< "Generating multimodal MR images\n");
  const ModelRefinements & refinements = settings.Parameters->GetRefinements();
  const MRSynthesisOptions options = MRSynthesisOptions::FromRefinements(refinements);
  const DynArray<double> & gadWeights = options.GadWeights;
  const DynArray<double> & t1Weights = options.T1Weights;
  const DynArray<double> & t2Weights = options.T2Weights;

  // Texture and necrosis of the tumour act on the probabilities: edema and
  // tumour are modulated, and the necrosis becomes a class of its own on the
  // tumour texture.
  ImageType::Pointer necrosis;
  ImageType::Pointer edemaContrast, tumourContrast, nonEnhancingContrast;
  if (options.ModulatesTumour())
  {
    const TumourAppearance appearance(options, tissue, enhanced);
    tissue = appearance.GetTissue();
    enhanced = appearance.GetEnhanced();
    necrosis = appearance.GetNecrosis();
    edemaContrast = appearance.GetEdemaContrast();
    tumourContrast = appearance.GetTumourContrast();
    nonEnhancingContrast = appearance.GetNonEnhancingContrast();
  }
  // The contrast texture: p (m - 1) times the class's weighted texture minus
  // that of white matter (class 0), for edema (class 3) and tumour (class 4).
  const auto addContrast = [](ImageType * image, const std::vector<ImageType::Pointer> & textures,
                              const ImageType * deviation, unsigned k, const DynArray<double> & weights) {
    if (deviation)
    {
      MRImageSynthesis::AddWeighted(image, textures[k], deviation, weights[k]);
      MRImageSynthesis::AddWeighted(image, textures[0], deviation, -weights[0]);
    }
  };

  // The optional FLAIR image: the T2 textures with the FLAIR weights, summed
  // beside T2 while those textures are in memory.
  const bool             flairWanted = settings.Parameters->GetSynthesizeFLAIR();
  const DynArray<double> & flairWeights = options.FLAIRWeights;
  ImageType::Pointer     flair;

  // The T2 and FLAIR sums start with the T2 textures, once the enhancement
  // maps are gone: they are made there, not beside the T1 textures.
  SynthesizedMRImages images;
  images.Gad = CreateImageOnGrid<ImageType>(enhanced[0], 0.0f);
  images.T1 = CreateImageOnGrid<ImageType>(tissue[0], 0.0f);

  // The optional healthy images: the data set's own white, gray and CSF,
  // undeformed; edema and tumour are absent, so their terms (texture times 0)
  // add nothing and are left out; the Gad image's enhancement class holds the
  // enhancing vessels alone. Summed beside the tumour images while the
  // textures are in memory.
  const bool          healthyWanted = settings.Parameters->GetSynthesizeHealthy();
  ProbabilityList     healthyTissue;
  SynthesizedMRImages healthy;
  ImageType::Pointer  healthyFLAIR;
  const unsigned      healthyClasses = 3;
  if (healthyWanted)
  {
    healthyTissue = ReadProbabilities(data);
    healthy.Gad = CreateImageOnGrid<ImageType>(tissue[0], 0.0f);
    healthy.T1 = CreateImageOnGrid<ImageType>(tissue[0], 0.0f);
  }

  // Each T1 texture is read once and serves the T1 image and the Gad image
  // (its classes 1..5); each image still adds its terms in class order, so
  // the sums are those of the three separate weighted sums. The textures come
  // in two reads: those of the first classes go once their terms are added
  // (white matter's stays for the contrast terms), before the others are read.
  {
    const unsigned                  last = data.Textures.T1.GetSize();
    const unsigned                  firstRead = std::min(3U, last);
    std::vector<ImageType::Pointer> textures(last + 1);
    const auto                      read = [&](unsigned from, unsigned to) {
      std::vector<std::string> files;
      for (unsigned k = from; k < to; ++k)
      {
        files.push_back(k < last ? data.Textures.T1[k] : data.Textures.Gad6);
      }
      const std::vector<ImageType::Pointer> read = ReadTextures(data, files);
      std::copy(read.begin(), read.end(), textures.begin() + from);
    };
    const auto addClass = [&](unsigned k) {
      MRImageSynthesis::AddWeighted(images.Gad, textures[k], enhanced[k], gadWeights[k]);
      MRImageSynthesis::AddWeighted(images.T1, textures[k], tissue[k], t1Weights[k]);
      if (healthyWanted && k < healthyClasses)
      {
        MRImageSynthesis::AddWeighted(healthy.Gad, textures[k], healthyTissue[k], gadWeights[k]);
        MRImageSynthesis::AddWeighted(healthy.T1, textures[k], healthyTissue[k], t1Weights[k]);
      }
    };
    read(0, firstRead);
    for (unsigned k = 0; k < firstRead; ++k)
    {
      addClass(k);
    }
    for (unsigned k = 1; k < firstRead; ++k)
    {
      textures[k] = nullptr;
    }
    if (!edemaContrast && !tumourContrast && !nonEnhancingContrast)
    {
      textures[0] = nullptr;
    }
    read(firstRead, last + 1);
    for (unsigned k = firstRead; k < last; ++k)
    {
      addClass(k);
    }
    MRImageSynthesis::AddWeighted(images.Gad, textures[last], enhanced[last], gadWeights[last]);
    if (necrosis)
    {
      MRImageSynthesis::AddWeighted(images.Gad, textures[4], necrosis, options.NecrosisWeights[0]);
      MRImageSynthesis::AddWeighted(images.T1, textures[4], necrosis, options.NecrosisWeights[1]);
    }
    addContrast(images.Gad, textures, edemaContrast, 3, gadWeights);
    addContrast(images.Gad, textures, nonEnhancingContrast, 4, gadWeights);
    addContrast(images.T1, textures, edemaContrast, 3, t1Weights);
    addContrast(images.T1, textures, tumourContrast, 4, t1Weights);
    nonEnhancingContrast = nullptr;
    if (healthyWanted && healthyEnhancement)
    {
      MRImageSynthesis::AddWeighted(healthy.Gad, textures[last], healthyEnhancement, gadWeights[last]);
    }
  }
  enhanced.Clear();
  images.T2 = CreateImageOnGrid<ImageType>(tissue[0], 0.0f);
  if (flairWanted)
  {
    flair = CreateImageOnGrid<ImageType>(tissue[0], 0.0f);
  }
  if (healthyWanted)
  {
    healthy.T2 = CreateImageOnGrid<ImageType>(tissue[0], 0.0f);
    if (flairWanted)
    {
      healthyFLAIR = CreateImageOnGrid<ImageType>(tissue[0], 0.0f);
    }
  }
  ImageType::Pointer t1Background;
  ImageType::Pointer t2Background;
  {
    std::vector<std::string> files;
    for (unsigned k = 0; k < data.Textures.T2.GetSize(); ++k)
    {
      files.push_back(data.Textures.T2[k]);
    }
    files.push_back(data.Textures.T1Background);
    files.push_back(data.Textures.T2Background);
    const std::vector<ImageType::Pointer> textures = ReadTextures(data, files);
    for (unsigned k = 0; k < data.Textures.T2.GetSize(); ++k)
    {
      MRImageSynthesis::AddWeighted(images.T2, textures[k], tissue[k], t2Weights[k]);
      if (flairWanted)
      {
        MRImageSynthesis::AddWeighted(flair, textures[k], tissue[k], flairWeights[k]);
      }
      if (healthyWanted && k < healthyClasses)
      {
        MRImageSynthesis::AddWeighted(healthy.T2, textures[k], healthyTissue[k], t2Weights[k]);
        if (flairWanted)
        {
          MRImageSynthesis::AddWeighted(healthyFLAIR, textures[k], healthyTissue[k], flairWeights[k]);
        }
      }
    }
    if (necrosis)
    {
      MRImageSynthesis::AddWeighted(images.T2, textures[4], necrosis, options.NecrosisWeights[2]);
      if (flairWanted)
      {
        MRImageSynthesis::AddWeighted(flair, textures[4], necrosis, options.NecrosisWeights[3]);
      }
      necrosis = nullptr;
    }
    addContrast(images.T2, textures, edemaContrast, 3, t2Weights);
    addContrast(images.T2, textures, tumourContrast, 4, t2Weights);
    if (flairWanted)
    {
      addContrast(flair, textures, edemaContrast, 3, flairWeights);
      addContrast(flair, textures, tumourContrast, 4, flairWeights);
    }
    edemaContrast = nullptr;
    tumourContrast = nullptr;
    t1Background = textures[files.size() - 2];
    t2Background = textures[files.size() - 1];
  }
  tissue.Clear();
  healthyTissue.Clear();

  // Without refinements the fixed synthesis runs as it always has. The noise
  // of every image is drawn in one pass.
  const bool refined = !refinements.Empty();
  MRImageSynthesis::FinishRun(images,
                              flair,
                              healthyWanted ? &healthy : nullptr,
                              healthyWanted ? &healthyFLAIR : nullptr,
                              t1Background,
                              t2Background,
                              refined ? &options : nullptr);
  t1Background = nullptr;
  t2Background = nullptr;

  zelLogMacro(<< "Writing final images\n");
  // The last files of the run (FLAIR after T2, the healthy images after the
  // tumour images): compressed side by side, committed in order.
  std::vector<std::string> fileNames{ settings.OutputFile("_Gad.mha"), settings.OutputFile("_T1.mha"),
                                      settings.OutputFile("_T2.mha") };
  std::vector<const ImageType *> finalImages{ images.Gad.GetPointer(), images.T1.GetPointer(),
                                              images.T2.GetPointer() };
  if (flairWanted)
  {
    fileNames.push_back(settings.OutputFile("_FLAIR.mha"));
    finalImages.push_back(flair.GetPointer());
  }
  if (healthyWanted)
  {
    for (const char * suffix : { "_healthy_Gad.mha", "_healthy_T1.mha", "_healthy_T2.mha" })
    {
      fileNames.push_back(settings.OutputFile(suffix));
    }
    finalImages.push_back(healthy.Gad.GetPointer());
    finalImages.push_back(healthy.T1.GetPointer());
    finalImages.push_back(healthy.T2.GetPointer());
    if (flairWanted)
    {
      fileNames.push_back(settings.OutputFile("_healthy_FLAIR.mha"));
      finalImages.push_back(healthyFLAIR.GetPointer());
    }
  }
  WriteRescaledImagesTogether(fileNames, finalImages, settings.Writer);
}
