/*
 * Defines the one shared settings object, which starts with its in-class defaults.
 */
#include "common/settings.h"

run_settings settings;
