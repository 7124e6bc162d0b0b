// Named text attributes attached to a mesh.
#ifndef MORVA_ATTRIBUTEHEADER_H
#define MORVA_ATTRIBUTEHEADER_H

#include <map>
#include <string>

namespace morva {

// Key/value attributes of a mesh (a name, a source, units...), in key order. Empty when made.
class AttributeHeader : public std::map<std::string, std::string> {};

}  // namespace morva

#endif  // MORVA_ATTRIBUTEHEADER_H
