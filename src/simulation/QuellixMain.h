#ifndef quellix_simulation_QuellixMain_h
#define quellix_simulation_QuellixMain_h

/** The simulator's entry point: checks the command line, reads the parameter
 * file, runs the simulation and turns every failure into a message on
 * standard error and the exit status -1. */
int QuellixMain(int argc, char * argv[]);

#endif
