/* Placeholder: filled in by the set-up failure tests. */
