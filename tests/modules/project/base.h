/*
 * Shares the prototype of base_twice between its definition and its callers.
 */
#ifndef BASE_H
#define BASE_H
int base_twice(int value);
#endif
