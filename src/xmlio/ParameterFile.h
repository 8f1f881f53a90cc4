#ifndef quellix_xmlio_ParameterFile_h
#define quellix_xmlio_ParameterFile_h

#include "xmlio/DuzidIdeulationParameters.h"

#include <string>

/** Reads a parameter file; null when the file holds no completed
 * "tumor-simulation-parameters" element. Unreadable or malformed files raise
 * the toolkit's exception. */
DuzidIdeulationParameters::Pointer ReadParameterFile(const char * fileName);

/** Writes a valid record; the path gets ".xml" appended unless its file name
 * ends in ".xml" (case-sensitive). False,
 * writing nothing, for a null or invalid record. */
bool WriteParameterFile(const char * fileName, DuzidIdeulationParameters * parameters);

/** The text after the first "." of the last path component; empty without a ".". */
std::string GetFilenameExtension(const std::string & fileName);

#endif
