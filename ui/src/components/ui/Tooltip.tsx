import type { ReactNode } from 'react';
import * as RadixTooltip from '@radix-ui/react-tooltip';
import { usePortalContainer } from './portal';

export const TOOLTIP_DELAY_MS = 80;

export function TooltipProvider({ children }: { children: ReactNode }) {
  return <RadixTooltip.Provider delayDuration={TOOLTIP_DELAY_MS}>{children}</RadixTooltip.Provider>;
}

export function Tooltip({ content, children }: { content: ReactNode; children: ReactNode }) {
  const container = usePortalContainer();
  return (
    <RadixTooltip.Root delayDuration={TOOLTIP_DELAY_MS}>
      <RadixTooltip.Trigger asChild>{children}</RadixTooltip.Trigger>
      <RadixTooltip.Portal container={container}>
        <RadixTooltip.Content
          sideOffset={6}
          className="z-50 rounded-[5px] bg-foreground px-2.5 py-1 font-mono text-micro font-semibold text-base shadow-4"
        >
          {content}
        </RadixTooltip.Content>
      </RadixTooltip.Portal>
    </RadixTooltip.Root>
  );
}
