// metadata_edit: the tool's edits of EXIF blocks (orientation, image size) and the
// assembly of extended XMP, each offset checked against the bytes there are.
#ifndef VRJ_TOOLS_METADATA_EDIT_H
#define VRJ_TOOLS_METADATA_EDIT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// The orientation tag of an EXIF block's IFD0 (the TIFF structure, from its
// II or MM on): 1 to 8; 0 when there is none; -1 when there is one that
// says nothing usable (a count other than 1, a type that is no integer, a
// value outside 1 to 8).
int exifOrientation(const std::uint8_t* tiff, std::size_t n);

// Sets the orientation tag in place (its type and count kept) to value 1
// to 8, or with value 0 takes the tag out of IFD0. False when the block
// has no orientation tag (or the value cannot be stored in its type).
bool setExifOrientation(std::uint8_t* tiff, std::size_t n, int value);

// Sets the image size fields where the block has them: ImageWidth and
// ImageLength of IFD0, PixelXDimension and PixelYDimension of the EXIF
// IFD (SHORT or LONG, one value each). Returns how many were changed.
int setExifImageSize(std::uint8_t* tiff, std::size_t n, unsigned long width, unsigned long height);

// The XMP packet with its extended XMP merged in, for a file format that
// holds one packet: the extension, assembled from the segments whose GUID
// main names (payloads as JPEG APP1 segments hold them), is an XMP packet
// of its own whose rdf:Description elements go into main's rdf:RDF, and
// main's HasExtendedXMP property is dropped. When main names no extension
// it comes back as it is; when the extension is missing, incomplete or not
// understood, too, with *problem saying why.
std::string mergeExtendedXmp(const std::string& main,
                             const std::vector<std::pair<int, std::vector<std::uint8_t>>>& segments,
                             std::string* problem);

}  // namespace tool

#endif
