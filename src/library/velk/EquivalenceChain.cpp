#include "EquivalenceChain.h"
