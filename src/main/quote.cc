/*
 * Puts double quotes around a text; empty text gives just the pair.
 */
#include "main/quote.h"

namespace echoprobe {

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace echoprobe
