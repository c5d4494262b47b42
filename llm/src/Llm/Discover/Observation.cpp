#include "Llm/Discover/Observation.hpp"
