"""Finding the stored signals most like some recordings: what ``quorvel match`` does."""
