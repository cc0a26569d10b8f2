import { fireEvent, render, screen } from '@testing-library/react';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { Button } from './Button';
import { Menu } from './Menu';
import { Select } from './Select';

beforeAll(() => {
  // jsdom lacks the pointer-capture and scrolling calls that the pop-ups make.
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => undefined;
  Element.prototype.scrollIntoView ??= () => undefined;
});

describe('menu', () => {
  it('reports the chosen item key and skips disabled items', () => {
    const action = vi.fn();
    render(
      <Menu
        label="Region selection"
        trigger={<Button>Region</Button>}
        onAction={action}
        sections={[
          {
            title: 'Regions',
            items: [
              { key: 'us-east-1', label: 'us-east-1' },
              { key: 'eu-west-1', label: 'eu-west-1', disabled: true },
            ],
          },
        ]}
      />,
    );
    fireEvent.keyDown(screen.getByRole('button', { name: 'Region' }), { key: 'Enter' });
    expect(screen.getByRole('menu', { name: 'Region selection' })).toBeTruthy();
    expect(screen.getByText('Regions')).toBeTruthy();
    fireEvent.click(screen.getByRole('menuitem', { name: 'eu-west-1' }));
    expect(action).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('menuitem', { name: 'us-east-1' }));
    expect(action).toHaveBeenCalledWith('us-east-1');
  });
});

describe('select', () => {
  it('shows its placeholder and reports the chosen key', () => {
    const change = vi.fn();
    render(
      <Select
        label="Profile"
        placeholder="Choose a profile"
        selectedKey={null}
        onSelectionChange={change}
        options={[
          { key: 'dev', label: 'dev' },
          { key: 'prod', label: 'prod' },
        ]}
      />,
    );
    const trigger = screen.getByRole('combobox', { name: 'Profile' });
    expect(trigger.textContent).toContain('Choose a profile');
    fireEvent.keyDown(trigger, { key: 'Enter' });
    fireEvent.click(screen.getByRole('option', { name: 'prod' }));
    expect(change).toHaveBeenCalledWith('prod');
  });
});
