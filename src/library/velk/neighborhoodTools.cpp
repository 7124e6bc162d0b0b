#include "neighborhoodTools.h"
