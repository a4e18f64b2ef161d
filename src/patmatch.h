// Wildcard matching of member names.
#pragma once

int patmatch(const char *p, const char *s, int f);
