import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Button, type ButtonColor, type ButtonVariant } from './Button';
import { Card } from './Card';
import { useConfirmDialog, type ConfirmRequest } from './ConfirmDialog';
import { Dialog, DialogTitle } from './Dialog';
import { InlineNotice } from './InlineNotice';
import { ProgressBar } from './ProgressBar';
import { Spinner } from './Spinner';

describe('button', () => {
  it('while loading shows a spinner instead of the leading content, hides the trailing content and is disabled', () => {
    const press = vi.fn();
    const { rerender } = render(
      <Button startContent={<span>lead</span>} endContent={<span>trail</span>} onClick={press}>
        Save
      </Button>,
    );
    expect(screen.getByText('lead')).toBeTruthy();
    rerender(
      <Button loading startContent={<span>lead</span>} endContent={<span>trail</span>} onClick={press}>
        Save
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(screen.queryByText('lead')).toBeNull();
    expect(screen.queryByText('trail')).toBeNull();
    expect(button.querySelector('svg.animate-spin')).not.toBeNull();
    fireEvent.click(button);
    expect(press).not.toHaveBeenCalled();
  });

  it.each([
    ['solid', 'primary', ['bg-primary', 'border-primary', 'text-foreground']],
    ['flat', 'danger', ['bg-accent-danger-muted', 'text-accent-danger', 'text-control']],
    ['bordered', 'default', ['bg-transparent', 'border-edge']],
    ['light', 'default', ['border-transparent', 'text-secondary']],
  ] as const)('%s %s carries its colours and the control size together', (variant, color, classes) => {
    render(
      <Button variant={variant} color={color}>
        Go
      </Button>,
    );
    const names = screen.getByRole('button', { name: 'Go' }).className.split(' ');
    for (const name of classes) expect(names).toContain(name);
  });

  const variants: ButtonVariant[] = ['solid', 'flat', 'bordered', 'light'];
  const colors: ButtonColor[] = ['default', 'primary', 'secondary', 'success', 'warning', 'danger'];
  // The theme's colours a button may take (theme.css), as opposed to sizes, widths and radii.
  const THEME_COLOUR =
    /^(?:transparent|base|foreground|secondary|edge|surface(?:-hover)?|primary|accent(?:-(?:secondary|success|warning|danger))?(?:-(?:muted|subtle|hover|border))?)$/;
  const colourOf = (names: string[], prefix: string) =>
    names
      .filter((name) => name.startsWith(prefix))
      .map((name) => name.slice(prefix.length))
      .find((name) => THEME_COLOUR.test(name));

  // The fifteen pairs the theme colours; every other pair carries only its variant's base.
  const COLOURED = new Set([
    'solid default', 'solid primary', 'solid success', 'solid warning', 'solid danger',
    'flat default', 'flat primary', 'flat success', 'flat warning', 'flat danger',
    'bordered default', 'bordered primary', 'bordered danger',
    'light default', 'light danger',
  ]);
  const VARIANT_BASE: Record<ButtonVariant, string[]> = {
    solid: [],
    flat: ['bg-surface'],
    bordered: ['bg-transparent'],
    light: ['border-transparent', 'bg-transparent'],
  };

  it.each(variants.flatMap((variant) => colors.map((color) => [variant, color] as const)))(
    '%s %s has the colours of the theme, or only its variant base',
    (variant, color) => {
      render(
        <Button variant={variant} color={color}>
          Go
        </Button>,
      );
      const names = screen.getByRole('button', { name: 'Go' }).className.split(' ');
      expect(names).toContain('text-control');
      const looks = ['border-', 'bg-', 'text-'].map((prefix) => colourOf(names, prefix));
      if (COLOURED.has(`${variant} ${color}`)) {
        expect(looks.every((look) => look !== undefined)).toBe(true);
      } else {
        const colourClasses = names.filter((name) => ['border-', 'bg-', 'text-'].some((p) => name.startsWith(p)) && colourOf([name], name.split('-')[0] + '-'));
        expect(colourClasses.sort()).toEqual([...VARIANT_BASE[variant]].sort());
      }
    },
  );
});

describe('card', () => {
  it.each(['Enter', ' '])('a pressable card is activated by %j', (key) => {
    const press = vi.fn();
    render(<Card onPress={press}>body</Card>);
    const card = screen.getByRole('button');
    expect(card.tabIndex).toBe(0);
    fireEvent.keyDown(card, { key });
    expect(press).toHaveBeenCalledTimes(1);
  });

  it('a plain card is not focusable', () => {
    render(<Card>body</Card>);
    expect(screen.queryByRole('button')).toBeNull();
  });
});

describe('progress bar', () => {
  it.each([
    [-20, 0],
    [42, 42],
    [180, 100],
    [Number.NaN, 0],
  ])('value %s shows as %s', (value, shown) => {
    render(<ProgressBar value={value} />);
    const bar = screen.getByRole('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe(String(shown));
    expect((bar.firstElementChild as HTMLElement).style.transform).toBe(`translateX(-${100 - shown}%)`);
  });
});

describe('spinner and inline notice', () => {
  it('a spinner is announced as Loading unless labelled', () => {
    render(
      <>
        <Spinner />
        <Spinner label="Publishing" />
      </>,
    );
    expect(screen.getByRole('status', { name: 'Loading' })).toBeTruthy();
    expect(screen.getByRole('status', { name: 'Publishing' })).toBeTruthy();
  });

  it('an inline notice is a status in its tone', () => {
    render(<InlineNotice tone="danger" title="Could not save" description="Try again" />);
    const notice = screen.getByRole('status');
    expect(notice.className).toBe('inline-notice inline-notice--danger');
    expect(notice.textContent).toBe('Could not saveTry again');
  });

  it('an inline notice can be an alert instead', () => {
    render(<InlineNotice tone="danger" title="Could not publish" role="alert" />);
    expect(screen.queryByRole('status')).toBeNull();
    const notice = screen.getByRole('alert');
    expect(notice.className).toBe('inline-notice inline-notice--danger');
    expect(notice.textContent).toBe('Could not publish');
  });
});

describe('dialogs', () => {
  it('a dialog that is not dismissible ignores Escape', () => {
    const change = vi.fn();
    render(
      <Dialog open dismissible={false} onOpenChange={change} aria-describedby={undefined}>
        <DialogTitle>Locked</DialogTitle>
      </Dialog>,
    );
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(change).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog', { name: 'Locked' })).toBeTruthy();
  });

  it('a confirmation settles true on its action, false on Cancel or Escape, and false when asked again', async () => {
    let ask: (request: ConfirmRequest) => Promise<boolean> = async () => false;
    function Host() {
      const { confirm, dialog } = useConfirmDialog();
      ask = confirm;
      return <>{dialog}</>;
    }
    render(<Host />);
    const request = { title: 'Clear cache?', body: 'Removes the cached messages.', actionLabel: 'Clear' };

    let first!: Promise<boolean>;
    act(() => {
      first = ask(request);
    });
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    await expect(first).resolves.toBe(true);

    let second!: Promise<boolean>;
    act(() => {
      second = ask(request);
    });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await expect(second).resolves.toBe(false);

    let third!: Promise<boolean>;
    let fourth!: Promise<boolean>;
    act(() => {
      third = ask(request);
    });
    act(() => {
      fourth = ask({ ...request, title: 'Retry send?', actionLabel: 'Retry' });
    });
    await expect(third).resolves.toBe(false);
    expect(screen.getByRole('dialog', { name: 'Retry send?' })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await expect(fourth).resolves.toBe(false);
  });
});
