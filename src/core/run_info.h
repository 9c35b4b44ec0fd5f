// What a run knows of itself: its arguments as received, its seed, and the banners that name its
// files, host, user and time.
#pragma once

#include <string>
#include <vector>

extern int savedargc;                // argument count as received
extern std::vector<char *> savedargv;  // argument pointers as received, before option parsing
extern unsigned long runseed;        // the run seed; NOSEED while the command line set none
extern std::string banner;           // plain banner
extern std::string hashbanner;       // the banner as "#" comment lines
extern std::string cbanner;          // the banner inside a C comment
extern std::string seedtime;         // seed and time of the run, for the fit log

// Fills banner, hashbanner, cbanner and seedtime with the three file names and the time now; a
// null gnuname (a run that makes no plot) leaves the gnuplot file out.
void make_banner(const char *inname, const char *outname, const char *gnuname);
