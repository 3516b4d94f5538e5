#pragma once
#include "agent-bridge/recordings.h"
