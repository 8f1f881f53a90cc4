// Checks of a NIfTI-1 file's header and size, made before the toolkit reads the file.
#ifndef quellix_importer_NiftiHeaderCheck_h
#define quellix_importer_NiftiHeaderCheck_h

#include <string>

/** \class NiftiHeaderCheck
 * \brief Refuses the NIfTI-1 files that the toolkit would read without an error
 * but not as the file says.
 *
 * The toolkit's NIfTI reader fills voxel data missing from a cut file (plain or
 * gzip) with zeros, and quietly replaces header fields it cannot use: a voxel size
 * (pixdim) of 0, NaN or infinity becomes 1 mm, a quaternion with NaN becomes an
 * invented rotation, and a sheared sform is set aside for the qform, which may
 * place the image tens of millimetres from where a viewer of the sform shows it;
 * NaN in the sform rows aborts the process. Each of these ends here with the
 * toolkit's exception, one line naming the file and the field.
 *
 * Covered are single files ("n+1", .nii or .nii.gz) and header/image pairs
 * ("ni1" or the older Analyze header, .hdr and .img, either gzip-compressed),
 * in either byte order. A NIfTI-2 header is left to the toolkit.
 */
class NiftiHeaderCheck
{
public:
  /** Whether the file name is one the toolkit's NIfTI reader takes. */
  static bool HasNiftiName(const std::string & fileName);

  /** Checks the header and that the file holds all the voxel data it announces. */
  static void Check(const std::string & fileName);
};

#endif
