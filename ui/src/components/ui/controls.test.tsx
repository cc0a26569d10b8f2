import { fireEvent, render, screen } from '@testing-library/react';
import { Profiler } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { Accordion } from './Accordion';
import { Checkbox } from './Checkbox';
import { Drawer } from './Drawer';
import { EmptyState } from './EmptyState';
import { Tabs } from './Tabs';
import { TextField } from './TextField';

describe('text field', () => {
  it('gives its caption label to the input and shows an error text while invalid', () => {
    const { rerender } = render(<TextField label="Endpoint URL" placeholder="http://localhost:4566" />);
    const input = screen.getByLabelText('Endpoint URL');
    expect(input.getAttribute('aria-invalid')).toBeNull();
    rerender(<TextField label="Endpoint URL" errorMessage="Enter a URL" />);
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(screen.getByText('Enter a URL').id).toBe(input.getAttribute('aria-describedby'));
    expect(input.parentElement?.className).toContain('border-accent-danger');
    expect(input.parentElement?.className).not.toContain('focus-within:border-accent');
  });
});

describe('tabs', () => {
  it('selects the first tab when none is given', () => {
    render(
      <Tabs
        label="Inspector"
        items={[
          { key: 'body', title: 'Body', content: 'the body' },
          { key: 'attributes', title: 'Attributes', content: 'the attributes' },
        ]}
      />,
    );
    expect(screen.getByRole('tab', { name: 'Body' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByText('the body')).toBeTruthy();
    expect(screen.queryByText('the attributes')).toBeNull();
  });
});

describe('checkbox', () => {
  it('reports changes through its label and is deaf while disabled', () => {
    const change = vi.fn();
    const { rerender } = render(
      <Checkbox checked={false} onCheckedChange={change}>
        Auto-retrieve
      </Checkbox>,
    );
    fireEvent.click(screen.getByRole('checkbox', { name: 'Auto-retrieve' }));
    expect(change).toHaveBeenCalledWith(true);
    rerender(
      <Checkbox checked={false} disabled onCheckedChange={change}>
        Auto-retrieve
      </Checkbox>,
    );
    fireEvent.click(screen.getByRole('checkbox', { name: 'Auto-retrieve' }));
    expect(change).toHaveBeenCalledTimes(1);
  });

  it('toggles from its label, shows the mark while checked, and ignores Enter', () => {
    const change = vi.fn();
    const { rerender } = render(
      <Checkbox checked={false} onCheckedChange={change}>
        Auto-retrieve
      </Checkbox>,
    );
    const box = screen.getByRole('checkbox', { name: 'Auto-retrieve' });
    expect(box.getAttribute('aria-checked')).toBe('false');
    expect(box.querySelector('svg')).toBeNull();
    fireEvent.click(screen.getByText('Auto-retrieve'));
    expect(change).toHaveBeenLastCalledWith(true);
    rerender(
      <Checkbox checked onCheckedChange={change}>
        Auto-retrieve
      </Checkbox>,
    );
    expect(box.getAttribute('aria-checked')).toBe('true');
    expect(box.getAttribute('data-state')).toBe('checked');
    expect(box.querySelector('svg')).not.toBeNull();
    fireEvent.click(box);
    expect(change).toHaveBeenLastCalledWith(false);
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    box.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
  });

  // The list draws one per row and the facet panel one per value: a checkbox is drawn in one render,
  // with nothing else in the document (no hidden input, no measuring it before it can be drawn).
  it('is drawn in one render, as a single control', () => {
    const commits: string[] = [];
    render(
      <Profiler id="boxes" onRender={(_id, phase) => commits.push(phase)}>
        {Array.from({ length: 20 }, (_, i) => (
          <Checkbox key={i} checked={i % 2 === 0} onCheckedChange={() => undefined}>
            {`Select message ${i + 1}`}
          </Checkbox>
        ))}
      </Profiler>,
    );
    expect(commits).toEqual(['mount']);
    expect(screen.getAllByRole('checkbox')).toHaveLength(20);
    expect(document.querySelectorAll('input')).toHaveLength(0);
  });
});

describe('accordion', () => {
  const sections = [
    { key: 'a', title: 'First', content: 'first content' },
    { key: 'b', title: 'Second', content: 'second content' },
  ];

  it('keeps one section open at a time, and lets it close', () => {
    render(<Accordion sections={sections} />);
    fireEvent.click(screen.getByRole('button', { name: 'First' }));
    expect(screen.getByText('first content')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Second' }));
    expect(screen.queryByText('first content')).toBeNull();
    expect(screen.getByText('second content')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Second' }));
    expect(screen.queryByText('second content')).toBeNull();
  });

  it('in multiple mode keeps several open', () => {
    render(<Accordion sections={sections} mode="multiple" />);
    fireEvent.click(screen.getByRole('button', { name: 'First' }));
    fireEvent.click(screen.getByRole('button', { name: 'Second' }));
    expect(screen.getByText('first content')).toBeTruthy();
    expect(screen.getByText('second content')).toBeTruthy();
  });
});

describe('drawer and empty state', () => {
  it('a drawer is a titled dialog that closes on Escape', () => {
    const change = vi.fn();
    render(
      <Drawer open onOpenChange={change} title="Filters">
        panel
      </Drawer>,
    );
    expect(screen.getByRole('dialog', { name: 'Filters' })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(change).toHaveBeenCalledWith(false);
  });

  it('an empty state offers its action', () => {
    const press = vi.fn();
    render(
      <EmptyState
        icon={<span>icon</span>}
        title="No messages cached"
        description="Fetch messages to inspect them."
        hint="Ctrl+R"
        action={{ label: 'Fetch', onPress: press }}
      />,
    );
    expect(screen.getByRole('heading', { name: 'No messages cached' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Fetch' }));
    expect(press).toHaveBeenCalled();
  });
});
