#include "morva_wrap.h"
