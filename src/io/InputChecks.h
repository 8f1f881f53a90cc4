#ifndef quellix_io_InputChecks_h
#define quellix_io_InputChecks_h

#include "io/MetaImageFileCheck.h"

#include <itkImage.h>

#include <string>

class vtkUnstructuredGrid;
class vtkUnstructuredGridReader;

/** Checks of the input files that keep a damaged data set from running.
 *
 * Each raises std::runtime_error with one line that names the file and what
 * is wrong with it. The toolkit's readers print a warning and hand back partly
 * filled buffers for a cut or damaged file, so the file checks run before them.
 */

/** Every voxel finite; otherwise names the first bad voxel by its index. */
void CheckFiniteVoxels(const itk::Image<float, 3> * image, const std::string & fileName);

/** At least one non-zero voxel: a seed that marks nothing makes no tumour. */
void CheckSeedMarksVoxels(const itk::Image<unsigned char, 3> * seed, const std::string & fileName);

/** Updates a mesh reader and raises the first error it reports, which the
 * reader would otherwise only print before handing back a partly read grid. */
void UpdateMeshReader(vtkUnstructuredGridReader * reader, const std::string & fileName);

/** Every point coordinate of the mesh finite. */
void CheckMeshPoints(vtkUnstructuredGrid * mesh, const std::string & fileName);

#endif
