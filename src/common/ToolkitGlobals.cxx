// Initialises the toolkit's lazily created globals before any worker thread uses them.
#include "common/ToolkitGlobals.h"

#include <itkDataObject.h>
#include <itkMetaImageIO.h>
#include <itkMultiThreaderBase.h>
#include <itkObject.h>
#include <itkObjectFactoryBase.h>
#include <itkOutputWindow.h>
#include <itkTimeStamp.h>

namespace
{
bool
Initialize()
{
  // Each call below makes one global on first use; none changes a setting.
  itk::ObjectFactoryBase::GetRegisteredFactories();
  itk::TimeStamp stamp;
  stamp.Modified();
  itk::Object::GetGlobalWarningDisplay();
  itk::DataObject::GetGlobalReleaseDataFlag();
  itk::MetaImageIO::GetDefaultDoublePrecision();
  itk::OutputWindow::GetInstance();
  itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  itk::MultiThreaderBase::GetGlobalDefaultThreader();
  // The default threader: with the thread pool, this makes the pool.
  itk::MultiThreaderBase::New();
  return true;
}
} // namespace

void
InitializeToolkitGlobals()
{
  // A function-local static is initialised exactly once; callers that arrive
  // meanwhile block until it is done.
  static const bool initialized = Initialize();
  (void)initialized;
}
