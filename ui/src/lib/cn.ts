// Class-list merging: a later utility replaces an earlier one of the same group. The theme's eight
// type roles join the framework's sizes in the font-size group, and `text-base` is the base colour
// here (the theme has no "base" size), so sizes and text colours never replace each other. The
// numbered radii and shadows of the theme are radii and shadows.
import { clsx, type ClassValue } from 'clsx';
import { extendTailwindMerge, validators } from 'tailwind-merge';

export const TYPE_ROLES = ['display', 'heading', 'subheading', 'body', 'control', 'detail', 'caption', 'micro'] as const;

const twMerge = extendTailwindMerge({
  override: {
    classGroups: {
      'font-size': [
        {
          text: [...TYPE_ROLES, validators.isTshirtSize, validators.isArbitraryVariableLength, validators.isArbitraryLength],
        },
      ],
    },
  },
  extend: {
    theme: {
      radius: ['1', '2', '3', '4', '5', '6'],
      shadow: ['2', '3', '4', '5', '6'],
    },
  },
});

export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
