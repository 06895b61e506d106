#include "ReelKeyTarget.h"
