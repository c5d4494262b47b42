#pragma once

// The JSON layer whole: the value (Json/Value.hpp), its parser (Json/Parse.hpp), the string
// check in place (Json/StringCheck.hpp) and the writers (Json/Write.hpp). The readers with paths
// are Json/Read.hpp's.

#include "Json/Parse.hpp"
#include "Json/StringCheck.hpp"
#include "Json/Value.hpp"
#include "Json/Write.hpp"
