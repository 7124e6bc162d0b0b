#include "labeling.h"
