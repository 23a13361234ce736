#pragma once
// Module Lib_Public: the general routines. Each captures its own failures (see erreur.h).

#include <cstdint>
#include <string>

#include "lib_public/erreur.h"

namespace Lib_Public {

// The number written in a field of `width` characters, right-aligned, filled on the left with
// the first character of `fill` (a space when empty), `decimals` digits after a "." point.
std::string N2S(double value, int16_t width, int16_t decimals, std::string fill);

// `path` ending with exactly one trailing `separator` (the empty path stays empty).
std::string CheckRep(std::string path, const std::string& separator);

// False when `name` holds "*", "?", a double quote or "|"; true otherwise.
bool NomFichierCorrect(std::string name);

// The first `width` characters of `text` followed by `width` copies of the first character of
// `fill`. An empty fill becomes " ", in the caller's variable too.
std::string Calibre(const std::string& text, std::string& fill, const int32_t& width);

} // namespace Lib_Public
