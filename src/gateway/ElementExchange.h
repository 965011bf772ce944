// Element exchange with the host: an element as a 1-by-1 host struct.
//
// The struct has one field per temporary datum, in the order of the element's TempData (byte
// order of the names), each a real L-by-1 double matrix holding the datum's own block (0-by-1
// for a datum that only wraps an element), and last the field "main" with the element's values
// in storage order.
#ifndef KESTREL_GATEWAY_ELEMENTEXCHANGE_H
#define KESTREL_GATEWAY_ELEMENTEXCHANGE_H

#include <string>

#include "gateway/HostApi.h"
#include "storage/Element.h"

namespace KESTREL {

// Host struct field names must be shorter than this.
constexpr std::size_t kHostFieldNameBuffer = 30;

// Stores the new struct in *out (the caller owns it) and returns an empty string; or, when a
// temporary's name has 30 characters or more, stores nothing and returns the message
// "The lengths of field names should be less than 30!" for the caller to raise as the host
// error once its own objects are released.
std::string ElementToHostStruct(mxArray** out, const Element* element);

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_ELEMENTEXCHANGE_H
