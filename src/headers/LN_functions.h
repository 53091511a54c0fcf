/* An intrusive doubly linked list. An element is any record whose first two
 * fields are the untyped pointers LN_next and LN_prev; the list keeps them
 * and touches nothing else. */
#ifndef LN_FUNCTIONS_H
#define LN_FUNCTIONS_H

/* Every call is noexcept in C++. */
#ifndef SYTONE_NOEXCEPT
#ifdef __cplusplus
#define SYTONE_NOEXCEPT noexcept
#else
#define SYTONE_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Adds new_element (both links null) to the end of the list that element
 * belongs to; with a null element, new_element forms a list by itself.
 * Returns new_element. */
void *LN_append(void *element, void *new_element) SYTONE_NOEXCEPT;

/* Calls function(e, context) once for every element e of the list that
 * element belongs to, from the first appended on. The function may remove
 * the element it was called with (LN_drop) and no other. A null element
 * visits nothing. */
void LN_iterate(void *element, void *context, void (*function)(void *, void *)) SYTONE_NOEXCEPT;

/* Unlinks element from its list and clears its links. Returns -1 when no
 * element is left in that list, 0 otherwise. */
int LN_drop(void *element) SYTONE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
