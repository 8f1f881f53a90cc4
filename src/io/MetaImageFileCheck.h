#ifndef quellix_io_MetaImageFileCheck_h
#define quellix_io_MetaImageFileCheck_h

#include <string>

/** For a MetaImage file (".mha", ".mhd"): checks its header (MetaImageHeader),
 * that the voxel data it announces is all there, and, for compressed data,
 * that the stream decodes without error to exactly that many bytes; finally
 * that an image of that size can be allocated. Missing files and files of
 * other formats are left to the toolkit's reader. */
void CheckMetaImageFile(const std::string & fileName);

#endif
