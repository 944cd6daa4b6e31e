// MFCC engine (being written).
#include "vired_func.h"
