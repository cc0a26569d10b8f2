// The sizes at which the message detail code views change how they show a text.

/** Texts longer than this are shown in a view that draws only the rows on screen; shorter ones whole. */
export const LARGE_TEXT_CHARS = 64 * 1024;

/** Texts longer than this are shown as they are, without the coloured pretty form. */
export const PRETTY_TEXT_CHARS = 256 * 1024;
