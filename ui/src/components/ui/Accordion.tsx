import type { ReactNode } from 'react';
import * as RadixAccordion from '@radix-ui/react-accordion';
import { ChevronDown } from 'lucide-react';
import { cn } from '../../lib/cn';

export interface AccordionSection {
  key: string;
  title: ReactNode;
  content: ReactNode;
}

export interface AccordionProps {
  sections: AccordionSection[];
  /** "single": one section open at a time (it may be closed); "multiple": any number. */
  mode?: 'single' | 'multiple';
  defaultOpen?: string[];
  className?: string;
}

export function Accordion({ sections, mode = 'single', defaultOpen = [], className }: AccordionProps) {
  const items = sections.map((section) => (
    <RadixAccordion.Item
      key={section.key}
      value={section.key}
      className="mb-2 overflow-hidden rounded-3 border border-edge bg-surface"
    >
      {/* The item clips what it holds to its rounded box: the header button's focus ring lies inside
          the button, as round as the item. */}
      <RadixAccordion.Header>
        <RadixAccordion.Trigger className="group flex w-full cursor-pointer items-center justify-between gap-2 px-3 py-2 text-left text-control font-medium text-foreground hover:bg-surface-hover focus-visible:rounded-3 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-accent">
          {section.title}
          <ChevronDown
            aria-hidden="true"
            className="size-4 text-muted transition-transform duration-150 group-data-[state=open]:rotate-180"
          />
        </RadixAccordion.Trigger>
      </RadixAccordion.Header>
      <RadixAccordion.Content className="px-3 pb-3">{section.content}</RadixAccordion.Content>
    </RadixAccordion.Item>
  ));
  return mode === 'single' ? (
    <RadixAccordion.Root type="single" collapsible defaultValue={defaultOpen[0]} className={cn(className)}>
      {items}
    </RadixAccordion.Root>
  ) : (
    <RadixAccordion.Root type="multiple" defaultValue={defaultOpen} className={cn(className)}>
      {items}
    </RadixAccordion.Root>
  );
}
